/*
 * Holds pipe messages between the pipe server and the worker threads, bounded as a whole and per
 * sender, and fair across users. push charges each message to its sender's share and files it
 * under its user. wait_and_take hands out the oldest queued head among users below jobs_per_user_
 * running jobs, with a ticket that must go back to finish() once the job ends. hold() pauses the
 * handing out and stop() ends every wait. One SRW lock guards all the counts, and changed_ wakes
 * the takers.
 */
#include "agent/pipe_srv/job_queue.h"

#include <new>
#include <utility>

#include "common/contracts.h"
#include "common/lock.h"
#include "agent/tools/field_split.h"

// The final TRUE makes the ordinal comparison case-insensitive, so "Alice" and "alice" share one
// key.
bool account_name_less::operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The third field of the message text, cut to kFieldUnits - 1 units; an empty string when the text
// has fewer than three fields.
std::wstring message_user(const std::wstring& text) {
    const wchar_t* at = text.c_str();
    const wchar_t* start = nullptr;
    size_t length = 0;
    for (int field = 0; field < 3; ++field) {
        if (!next_field(at, start, length)) return std::wstring();
    }
    if (length > contracts::kFieldUnits - 1) length = contracts::kFieldUnits - 1;
    return std::wstring(start, length);
}

job_queue::job_queue(unsigned jobs_per_user) : jobs_per_user_(jobs_per_user) {}

job_queue::admit job_queue::push(pipe_message message, const std::wstring& user,
                                 const std::wstring& sender) {
    // The text and, at most once per message, a copy of its user's name.
    const size_t bytes = (message.text.size() + user.size()) * sizeof(wchar_t);
    owned::exclusive_hold hold(lock_);
    // The whole-queue limits are checked before anything is allocated, so a full queue costs
    // nothing.
    if (messages_ + 1 > pipe_limits::kQueueMessages || bytes_ + bytes > pipe_limits::kQueueBytes) {
        return admit::queue_full;
    }
    share_map::iterator charged;
    try {
        // Returns the sender's existing share when there is one, so each sender has at most one
        // share.
        charged = shares_.emplace(sender, share{}).first;
    } catch (const std::bad_alloc&) {
        return admit::no_memory;
    }
    share& own = charged->second;
    // A share that this message would have opened is dropped again on a refusal.
    const auto drop_unused_share = [&] {
        if (own.messages == 0) shares_.erase(charged);
    };
    if (own.messages + 1 > pipe_limits::kSenderMessages ||
        own.bytes + bytes > pipe_limits::kSenderBytes) {
        drop_unused_share();
        return admit::sender_full;
    }
    auto jobs = users_.end();
    try {
        jobs = users_.emplace(user, user_jobs{}).first;
        // next_order_ stamps a single order across all users, which oldest_runnable compares to
        // keep first-in-first-out order among users.
        jobs->second.queued.push_back(entry{std::move(message), next_order_++, bytes, charged});
    } catch (const std::bad_alloc&) {
        // The user entry is erased only when this push made it: it has nothing queued and nothing
        // running.
        if (jobs != users_.end() && jobs->second.queued.empty() && jobs->second.running == 0) {
            users_.erase(jobs);
        }
        drop_unused_share();
        return admit::no_memory;
    }
    // The counts change only once nothing can fail, so a refused message leaves every total as it
    // was.
    ++own.messages;
    own.bytes += bytes;
    ++messages_;
    bytes_ += bytes;
    WakeConditionVariable(&changed_);
    return admit::queued;
}

// A linear scan over users. For example, user A, with head order 7 and 2 running against a bound
// of 2, is skipped; user B, with head order 9, is taken.
job_queue::user_map::iterator job_queue::oldest_runnable() {
    auto oldest = users_.end();
    for (auto it = users_.begin(); it != users_.end(); ++it) {
        const user_jobs& jobs = it->second;
        if (jobs.queued.empty() || jobs.running >= jobs_per_user_) continue;
        if (oldest == users_.end() ||
            jobs.queued.front().order < oldest->second.queued.front().order) {
            oldest = it;
        }
    }
    return oldest;
}

job_queue::take job_queue::wait_and_take(pipe_message& into, ticket& job) {
    owned::exclusive_hold hold(lock_);
    for (;;) {
        if (stopping_) return take::stop;
        // While the queue is held nothing is handed out, but stop is still honoured first.
        const auto user = held_ ? users_.end() : oldest_runnable();
        if (user != users_.end()) {
            entry& head = user->second.queued.front();
            into = std::move(head.message);
            share& charged = head.charged->second;
            --charged.messages;
            charged.bytes -= head.bytes;
            // An emptied share is erased, matching push, which drops shares that have no messages.
            if (charged.messages == 0) shares_.erase(head.charged);
            --messages_;
            bytes_ -= head.bytes;
            user->second.queued.pop_front();
            ++user->second.running;
            // The ticket is the user's map iterator. It stays valid because the entry is erased
            // only when nothing runs and nothing is queued, and map inserts and erases of other
            // keys leave it untouched.
            job = user;
            return take::message;
        }
        // An infinite wait; only a failed sleep ends the loop without a message or a stop.
        if (!SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0)) return take::failed;
    }
}

void job_queue::finish(ticket job) {
    owned::exclusive_hold hold(lock_);
    // Each ticket from wait_and_take must be finished exactly once, or the user stays at the bound
    // or the entry is erased too early.
    --job->second.running;
    if (job->second.running == 0 && job->second.queued.empty()) {
        users_.erase(job);
    } else {
        // This user may be under the bound again, with a message waiting.
        WakeConditionVariable(&changed_);
    }
}

void job_queue::hold(bool held) {
    owned::exclusive_hold hold(lock_);
    held_ = held;
    // Only a release wakes every taker; setting the hold needs no wake-up.
    if (!held) WakeAllConditionVariable(&changed_);
}

void job_queue::stop() {
    {
        owned::exclusive_hold hold(lock_);
        stopping_ = true;
    }
    // The wake comes after the flag is set under the lock, so each woken taker sees stopping_.
    WakeAllConditionVariable(&changed_);
}

// Counts queued messages only; taken jobs still running are not included.
size_t job_queue::size() const {
    owned::exclusive_hold hold(lock_);
    return messages_;
}
