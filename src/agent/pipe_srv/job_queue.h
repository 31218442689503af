// The queue between the pipe's reader and the work threads: oldest first, but
// one user holds at most a bounded number of work threads, and each sender's
// share of the queue, and the queue as a whole, are bounded in messages and bytes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "common/owned.h"

namespace pipe_limits {
// The work threads.
constexpr unsigned kPoolSize = 8;
// Work threads that one named user's jobs hold at once, unless the printer
// table's "Jobs per user" says otherwise (1 to kPoolSize).
constexpr unsigned kDefaultJobsPerUser = kPoolSize / 2;
// One sender's share of the queue: a named user's when LocalSystem or an
// administrator sent the messages, otherwise the sending account's own.
constexpr size_t kSenderMessages = 256;
constexpr size_t kSenderBytes = size_t{1} << 20;
// The whole queue.
constexpr size_t kQueueMessages = 2048;
constexpr size_t kQueueBytes = size_t{8} << 20;
}  // namespace pipe_limits

// Names compared as account names are: ordinal, case ignored.
struct account_name_less {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// One queued job message with the identity of the client that sent it.
struct pipe_message {
    std::wstring text;
    owned::unique_handle client_token;
    bool client_process_is_system = false;
};

class job_queue {
    struct share {
        size_t messages = 0;
        size_t bytes = 0;
    };
    using share_map = std::map<std::wstring, share, account_name_less>;
    struct entry {
        pipe_message message;
        unsigned long long order;
        size_t bytes;
        share_map::iterator charged;
    };
    struct user_jobs {
        std::deque<entry> queued;
        unsigned running = 0;
    };
    using user_map = std::map<std::wstring, user_jobs, account_name_less>;

public:
    enum class admit { queued, sender_full, queue_full, no_memory };
    enum class take { message, stop, failed };
    // A job taken from the queue, until finish() is called for it.
    using ticket = user_map::iterator;

    explicit job_queue(unsigned jobs_per_user);
    job_queue(const job_queue&) = delete;
    job_queue& operator=(const job_queue&) = delete;

    // Queues a message of `user` (the message's user field) against the share
    // of `sender`, and wakes one idle worker; refused when a bound would be passed.
    admit push(pipe_message message, const std::wstring& user, const std::wstring& sender);

    // Waits for the oldest message whose user is under the bound and moves it
    // into `into`. take::stop once the stop has begun (no message is taken
    // from then on), take::failed when the wait itself failed.
    take wait_and_take(pipe_message& into, ticket& job);
    // The job taken with `job` has ended: its user may take another thread.
    void finish(ticket job);
    // The stop's first half: no message is taken from now on. hold(false)
    // takes it back, for a stop that could not go on.
    void hold(bool held);
    // Every idle worker returns take::stop at once, and busy ones when their job ends.
    void stop();

    size_t size() const;
    unsigned jobs_per_user() const { return jobs_per_user_; }

private:
    user_map::iterator oldest_runnable();

    const unsigned jobs_per_user_;
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    bool held_ = false;
    bool stopping_ = false;
    user_map users_;
    share_map shares_;
    size_t messages_ = 0;
    size_t bytes_ = 0;
    unsigned long long next_order_ = 0;
};

// The message's user field as the dispatch splits it: the third ";" token,
// kept to its first 1023 units; empty when there is none.
std::wstring message_user(const std::wstring& text);
