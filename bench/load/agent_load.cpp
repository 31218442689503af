// Load run: the real agent.exe as the service "Agent" under Wine, fed by many
// producer threads at once, each job running fast stand-ins (load_standin as
// progress.exe and jobdisp.exe). Reports jobs sent, accepted by the pipe and
// processed (each exactly once, handed out oldest first, at most eight at
// once), the service's handles and private memory before, at peak and after,
// and jobs per second against a bare one-instance pipe loop measured first in
// the same run. At the same time job_control.exe runs as many jobs' programs
// directly, as the control of the handle and memory growth. A run that reaches
// its time limit stops the service there.
//
// agent_load [--jobs N] [--producers P] [--convert-ms M] [--limit-s S] [--control 1|0]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "common/contracts.h"
#include "host/agent_host.h"
#include "jobsend/pipe_client.h"
#include "bench_env.h"
#include "support/support.h"
using contracts::kJobPipeName;

namespace {

constexpr LONG kUsers = 12;

const wchar_t kPrinter[] = L"Load Printer";
constexpr LONG kPool = 8;
constexpr long kBaselineMessages = 2000;
constexpr ULONGLONG kBaselineLimitMs = 30000;

struct settings {
    long jobs = 10000;
    int producers = 16;
    long convert_ms = 20;
    long limit_s = 1800;
    bool control = true;
};

double seconds_between(ULONGLONG from_ms, ULONGLONG to_ms) {
    return static_cast<double>(to_ms - from_ms) / 1000.0;
}

// Messages per second through one blocking instance read in a plain loop,
// the same connect/read/disconnect without queue, pool or jobs; 0 on failure.
double bare_pipe_rate(const settings& s) {
    const owned::unique_file pipe(CreateNamedPipeW(
        kJobPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
        4096, 4096, 0, nullptr));
    if (!pipe) return 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        static wchar_t units[4096];
        for (;;) {
            if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                break;
            if (done) break;
            DWORD bytes = 0;
            ReadFile(pipe.get(), units, sizeof units, &bytes, nullptr);
            DisconnectNamedPipe(pipe.get());
        }
    });
    const ULONGLONG start = GetTickCount64();
    std::vector<std::thread> producers;
    std::atomic<long> next{0}, sent{0};
    for (int p = 0; p < s.producers; ++p) {
        producers.emplace_back([&] {
            const std::wstring message = L"Load Printer;C:\\load\\job0.ini;alice";
            while (next++ < kBaselineMessages && GetTickCount64() < start + kBaselineLimitMs) {
                if (job_pipe::send_text(message, 2000) == job_pipe::send_result::sent) ++sent;
            }
        });
    }
    for (std::thread& t : producers) t.join();
    const double seconds = seconds_between(start, GetTickCount64());
    // Frees the reader from its listen.
    done = true;
    owned::unique_file nudge;
    job_pipe::open(2000, nudge);
    nudge.reset();
    reader.join();
    return sent / seconds;
}

// The most older jobs that any job's converter started ahead of. Handed out
// oldest first, with at most eight at once, this is at most seven.
long most_overtaken(const LONG* order, LONG count) {
    std::vector<long> tree(static_cast<size_t>(count) + 1, 0);  // started numbers, Fenwick tree
    long most = 0;
    for (LONG i = 0; i < count; ++i) {
        long started_below = 0;
        for (LONG at = order[i]; at > 0; at -= at & -at) started_below += tree[at];
        most = std::max(most, static_cast<long>(order[i]) - started_below);
        for (LONG at = order[i] + 1; at <= count; at += at & -at) ++tree[at];
    }
    return most;
}

bool parse(int argc, wchar_t** argv, settings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const long value = std::wcstol(argv[i + 1], nullptr, 10);
        if (!std::wcscmp(argv[i], L"--control") && (value == 0 || value == 1)) {
            s.control = value == 1;
            continue;
        }
        if (value <= 0) return false;
        if (!std::wcscmp(argv[i], L"--jobs")) {
            s.jobs = value;
        } else if (!std::wcscmp(argv[i], L"--producers") && value <= 64) {
            s.producers = static_cast<int>(value);
        } else if (!std::wcscmp(argv[i], L"--convert-ms")) {
            s.convert_ms = value;
        } else if (!std::wcscmp(argv[i], L"--limit-s")) {
            s.limit_s = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

void print_figures(const char* when, const reliability::process_figures& f) {
    std::printf("  %-6s handles %5lu (events %5lu), private memory %7.1f MB\n", when,
                static_cast<unsigned long>(f.handles), static_cast<unsigned long>(f.events),
                static_cast<double>(f.private_bytes) / (1024.0 * 1024.0));
}

// Stops the service and waits for it; a service that does not stop is ended.
bool stop_service(reliability::agent_host& agent) {
    if (agent.stop() && agent.wait_for(SERVICE_STOPPED, 30000)) return true;
    const owned::unique_handle process(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, agent.pid()));
    return process && TerminateProcess(process.get(), 1) &&
           WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

void print_usage() {
    std::fputs(
        "usage: agent_load [--jobs N] [--producers P (<= 64)] [--convert-ms M] [--limit-s S] "
        "[--control 1|0]\n",
        stderr);
}

void announce(const char* step) {
    std::puts(step);
    std::fflush(stdout);
}

// Another server on the job pipe would take the jobs meant for the service.
bool job_pipe_free() {
    if (!job_pipe::wait_for_pipe(100)) return true;
    std::fputs("load: another server already holds the job pipe; stop it first\n", stderr);
    return false;
}

double measure_bare_loop(const settings& s) {
    const double rate = bare_pipe_rate(s);
    std::printf("bare one-instance pipe loop: %.0f msg/s\n", rate);
    std::fflush(stdout);
    return rate;
}

// Points the stand-ins at the board, then starts the service and runs its
// warm-up jobs.
bool start_service(reliability::agent_host& agent, const bench::board_file& board) {
    if (!board.get()) {
        std::fprintf(stderr, "load: no board (%lu)\n", GetLastError());
        return false;
    }
    bench::point_standins_at(agent.install_dir(), board);
    test_support::clear_log();
    // Warm-up jobs carry no number, so the board ignores them.
    if (!agent.start() || !agent.warm_up(kPrinter)) {
        std::fputs("load: the service did not start or run its warm-up jobs\n", stderr);
        return false;
    }
    return true;
}

// Keeps the most handles, events and private memory of the service, sampled
// every quarter second until stopped.
class peak_sampler {
public:
    peak_sampler(const reliability::agent_host& agent, const reliability::process_figures& start)
        : peak_(start), thread_([this, &agent] {
              while (sampling_) {
                  reliability::process_figures now;
                  if (agent.figures(now)) {
                      peak_.handles = std::max(peak_.handles, now.handles);
                      peak_.events = std::max(peak_.events, now.events);
                      peak_.private_bytes = std::max(peak_.private_bytes, now.private_bytes);
                  }
                  Sleep(250);
              }
          }) {}
    peak_sampler(const peak_sampler&) = delete;
    peak_sampler& operator=(const peak_sampler&) = delete;
    ~peak_sampler() { stop(); }

    const reliability::process_figures& stop() {
        sampling_ = false;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> sampling_{true};
    reliability::process_figures peak_;
    std::thread thread_;
};

// The control makes the jobs' platform calls from a process and a folder of
// its own at the same time; Wine's growth shows in both alike.
class control_run {
public:
    control_run(const std::wstring& dir, const settings& s) : setup_{dir, L"", 7, L""} {
        if (s.control) bench::install_control_programs(setup_.install_dir);
        thread_ = std::thread([this, s] {
            ok_ = !s.control || bench::run_control(setup_, s.jobs, s.limit_s, growth_);
        });
    }
    control_run(const control_run&) = delete;
    control_run& operator=(const control_run&) = delete;
    ~control_run() { wait(); }

    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    const bench::control_growth& growth() const { return growth_; }

private:
    const bench::direct_setup setup_;
    bench::control_growth growth_;
    bool ok_ = false;
    std::thread thread_;
};

std::wstring job_file(const reliability::agent_host& agent, long number, const wchar_t* ending) {
    return agent.jobs_dir() + L"\\job" + std::to_wstring(number) + ending;
}

struct job_counts {
    long sent = 0;
    long accepted = 0;
    long refused = 0;
};

// The producers, each sending jobs until all are sent or the deadline.
job_counts send_jobs(const reliability::agent_host& agent, const settings& s, ULONGLONG deadline) {
    std::atomic<long> tickets{0}, accepted{0}, refused{0};
    std::atomic<LONG> sequence{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < s.producers; ++p) {
        producers.emplace_back([&] {
            while (tickets++ < s.jobs && GetTickCount64() < deadline) {
                owned::unique_file pipe;
                if (job_pipe::open(60000, pipe) != job_pipe::send_result::sent) {
                    ++refused;
                    continue;
                }
                // Numbered once connected: the queue follows the order of the
                // connections, which producers connecting at the same moment
                // may take in the other order than their numbers.
                const LONG number = sequence++;
                const std::wstring ini = job_file(agent, number, L".ini");
                agent.write_job(ini);
                // Twelve users take turns, as on a busy terminal server.
                const std::wstring text = std::wstring(kPrinter) + L";" + ini + L";user" +
                                          std::to_wstring(number % kUsers);
                DWORD written = 0;
                const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
                if (WriteFile(pipe.get(), text.data(), size, &written, nullptr) &&
                    written == size) {
                    ++accepted;
                } else {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& t : producers) t.join();
    return job_counts{sequence, accepted, refused};
}

// A job ends with its cleanup, which deletes its spool file. That is also how
// a job ends whose program could not be started (Wine fails a process start
// now and then under load), so converter ends alone could wait for ever.
// Looking from the newest job back stops at the first one not done.
bool all_cleaned(const reliability::agent_host& agent, long sent) {
    for (long n = sent - 1; n >= 0; --n) {
        const std::wstring spool = job_file(agent, n, L".emf");
        if (GetFileAttributesW(spool.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    }
    return true;
}

// Waits until every accepted job has ended or the deadline; returns the time
// it stopped waiting.
ULONGLONG wait_for_jobs(const reliability::agent_host& agent, const load_board::header* board,
                        const job_counts& counts, ULONGLONG deadline) {
    while (board->ended < counts.accepted && GetTickCount64() < deadline) {
        if (all_cleaned(agent, counts.sent)) break;
        Sleep(500);
    }
    return GetTickCount64();
}

struct run_end {
    bool timed_out = false;
    bool stopped = false;  // the service, at the time limit
    bool cleaned = false;
    bool back = false;  // non-event handles back to where they started
    reliability::process_figures after;
};

// At the time limit the queued jobs are left to the stop, which starts none of
// them; the service must not outlive the run. Otherwise the spool files must
// go and the service's handles come back.
run_end end_run(reliability::agent_host& agent, const reliability::process_figures& before,
                long sent, ULONGLONG finished, ULONGLONG deadline) {
    run_end end;
    end.timed_out = finished >= deadline;
    if (end.timed_out) agent.figures(end.after);
    end.stopped = !end.timed_out || stop_service(agent);
    while (!end.timed_out && !(end.cleaned = all_cleaned(agent, sent)) &&
           GetTickCount64() < deadline + 60000) {
        Sleep(500);
    }
    end.back = !end.timed_out && reliability::back_to_baseline(agent, before, &end.after);
    return end;
}

struct board_figures {
    long ended = 0;      // converter runs
    long at_once = 0;    // most converters running at once
    long once = 0;       // jobs converted exactly once
    long twice = 0;      // jobs converted more than once
    long overtaken = 0;  // most older jobs any job started ahead of
};

board_figures read_board(load_board::header* board, long sent, long jobs) {
    board_figures f;
    f.ended = board->ended;
    f.at_once = board->peak;
    for (LONG n = 0; n < std::min<LONG>(sent, jobs); ++n) {
        if (load_board::starts_of(board)[n] == 1) ++f.once;
        if (load_board::starts_of(board)[n] > 1) ++f.twice;
    }
    f.overtaken = most_overtaken(load_board::order(board), board->started);
    return f;
}

// All a run found out, for its report.
struct load_report {
    double bare_rate = 0;
    job_counts counts;
    board_figures board;
    run_end end;
    double seconds = 0;
    reliability::process_figures before, peak;
    bool control_ok = false;
    bench::control_growth control;
};

bool passed(const settings& s, const load_report& r) {
    return r.control_ok && !r.end.timed_out && r.counts.accepted == s.jobs &&
           r.board.once == r.counts.accepted && r.board.twice == 0 && r.board.at_once <= kPool &&
           r.board.overtaken < kPool && r.end.cleaned && r.end.back;
}

void print_report(const settings& s, const load_report& r, bool ok) {
    const reliability::process_figures& before = r.before;
    const reliability::process_figures& after = r.end.after;
    const bool timed_out = r.end.timed_out;
    const double rate = r.board.ended / r.seconds;
    std::printf("jobs sent:      %ld\njobs accepted:  %ld (refused or failed: %ld)\n",
                r.counts.sent, r.counts.accepted, r.counts.refused);
    std::printf("jobs processed: %ld converter runs; exactly once: %ld, more than once: %ld\n",
                r.board.ended, r.board.once, r.board.twice);
    if (!timed_out && r.board.ended < r.counts.accepted) {
        std::printf(
            "not converted:  %ld jobs whose programs did not start (the service's log says why)\n",
            r.counts.accepted - r.board.ended);
    }
    std::printf("oldest first:   at most %ld older jobs overtaken (limit %ld)\n", r.board.overtaken,
                kPool - 1);
    std::printf("at once:        at most %ld converters (limit %ld)\n", r.board.at_once, kPool);
    std::printf("cleanup:        %s\n",
                r.end.cleaned ? "every spool file removed" : "spool files left");
    std::printf("agent process:\n");
    print_figures("before", before);
    print_figures("peak", r.peak);
    print_figures(timed_out ? "limit" : "after", after);
    if (!timed_out)
        std::printf(
            "  non-event handles back to start: %s; events grew by %ld for %lu progress starts "
            "(Wine's WaitForInputIdle keeps one per call)\n",
            r.end.back ? "yes" : "NO",
            static_cast<long>(after.events) - static_cast<long>(before.events),
            static_cast<unsigned long>(after.progress_starts - before.progress_starts));
    if (s.control && r.control_ok) {
        std::printf(
            "control:        %ld jobs' programs run directly: handles %+ld, private memory %+.2f "
            "MB "
            "(agent: handles %+ld, private memory %+.2f MB)\n",
            r.control.jobs, r.control.handles(), r.control.private_mb(),
            static_cast<long>(after.handles) - static_cast<long>(before.handles),
            (static_cast<double>(after.private_bytes) - static_cast<double>(before.private_bytes)) /
                1048576.0);
    }
    if (timed_out)
        std::printf("service:        %s at the time limit\n",
                    r.end.stopped ? "stopped" : "did NOT stop");
    std::printf("throughput:     %.1f jobs/s over %.1f s; ratio to the bare pipe loop %.4f\n", rate,
                r.seconds, r.bare_rate > 0 ? rate / r.bare_rate : 0.0);
    std::printf("result:         %s%s\n", ok ? "PASS" : "FAIL",
                timed_out ? " (time limit reached)" : "");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    settings s;
    if (!parse(argc, argv, s)) {
        print_usage();
        return 87;
    }
    std::printf("load: %ld jobs from %d producers, converter %ld ms, limit %ld s\n", s.jobs,
                s.producers, s.convert_ms, s.limit_s);
    if (!job_pipe_free()) return 1;
    load_report r;
    r.bare_rate = measure_bare_loop(s);

    announce("starting the service and its warm-up jobs");
    const auto folder = test_support::scratch_dir::at(L"c:\\reliability-load");
    reliability::agent_host agent(folder.path(), {{L"load_standin.exe", L"progress.exe"},
                                                  {L"load_standin.exe", L"jobdisp.exe"}});
    agent.add_printer(kPrinter, L"TavirelLoad");
    // The board, before any converter can look for it.
    const bench::board_file board(folder.file(L"board.bin"), s.jobs, s.convert_ms);
    if (!start_service(agent, board)) return 1;
    agent.figures(r.before);

    announce("sending");
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG deadline = start + static_cast<ULONGLONG>(s.limit_s) * 1000;
    peak_sampler sampler(agent, r.before);
    control_run control(folder.file(L"control"), s);
    r.counts = send_jobs(agent, s, deadline);
    const ULONGLONG finished = wait_for_jobs(agent, board.get(), r.counts, deadline);
    r.end = end_run(agent, r.before, r.counts.sent, finished, deadline);
    r.peak = sampler.stop();
    control.wait();

    r.control_ok = control.ok();
    r.control = control.growth();
    r.board = read_board(board.get(), r.counts.sent, s.jobs);
    r.seconds = seconds_between(start, finished);
    const bool ok = passed(s, r);
    print_report(s, r, ok);
    return ok ? 0 : 1;
}
