// What the pipe server takes from the printer table's key at start-up.
#pragma once

// "Jobs per user": the work threads that one user's jobs hold at once. A
// missing or unusable value gives the default, with one warning.
unsigned read_jobs_per_user();
