// Workers take the next spans in order and fill one slot per span; the calling thread hands each slot's
// bytes on as soon as every slot before it is done.
#include "downloader/net/parallel_ranges.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "downloader/net/ranges_request.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/net/transfer_idle.h"

namespace downloader {
namespace {

// How often the calling thread looks at its cancel flag while it waits for bytes.
constexpr std::chrono::milliseconds cancel_poll{50};
// Idle notices go on about as often as a single transfer gives them.
constexpr std::chrono::seconds idle_report_interval{1};
// Spans a request asks for at least while there are that many: a few spans cost one round trip in one
// request as well as over several connections, and the server less.
constexpr std::size_t few_ranges = 16;

using Clock = std::chrono::steady_clock;

struct Slot {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    // Received and not yet handed on.
    std::string held;
    std::uint64_t received = 0;
    std::uint64_t handed = 0;
};

class ParallelRanges {
  public:
    ParallelRanges(HttpClient& client, std::string_view url, const std::vector<ByteRange>& ranges,
                   std::uint64_t total, const ResourceValidator& validator)
        : client_(client), url_(url), total_(total), validator_(validator) {
        for (const auto& range : ranges) {
            for (std::uint64_t done = 0; done < *range.length; done += kRangePieceBytes) {
                const std::uint64_t length = std::min(kRangePieceBytes, *range.length - done);
                pieces_.push_back(ByteRange::span(range.first + done, length));
                slots_.push_back({range.first + done, length, {}, 0, 0});
            }
        }
        const std::size_t per_request = (slots_.size() + kParallelRangeRequests - 1) / kParallelRangeRequests;
        per_request_ = std::clamp<std::size_t>(per_request, few_ranges, kMaxRangesPerRequest);
    }

    runtime::Status run(const MultipartRangesReader::BytesHandler& on_bytes) {
        if (slots_.empty()) return {};
        std::string outcome;
        {
            std::vector<std::jthread> workers;
            const std::size_t count = std::min(kParallelRangeRequests, slots_.size());
            for (std::size_t i = 0; i < count; ++i) {
                try {
                    workers.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    break;  // fewer requests at once only means slower
                }
            }
            if (workers.empty()) return runtime::fail("cannot start the threads of the range requests");
            outcome = hand_on(on_bytes);
            if (!outcome.empty()) {
                std::lock_guard lock(mutex_);
                stop_.store(true);
                changed_.notify_all();
            }
        }
        if (outcome.empty()) return {};
        // A worker's failure explains a stop better than the stop itself.
        if (!failure_.empty()) return runtime::fail(failure_);
        return runtime::fail(outcome);
    }

  private:
    // Hands each slot's bytes on in order; answers why it stopped early, or nothing.
    std::string hand_on(const MultipartRangesReader::BytesHandler& on_bytes) {
        std::unique_lock lock(mutex_);
        while (next_handed_ < slots_.size()) {
            if (transfer_cancel_requested()) return "range request failed: stopped";
            Slot& slot = slots_[next_handed_];
            if (!slot.held.empty()) {
                std::string bytes = std::move(slot.held);
                slot.held.clear();
                const std::uint64_t offset = slot.first + slot.handed;
                slot.handed += bytes.size();
                if (slot.handed == slot.length) {
                    ahead_ -= slot.length;
                    ++next_handed_;
                    changed_.notify_all();
                }
                lock.unlock();
                if (!on_bytes(offset, bytes)) return "stopped";
                lock.lock();
                continue;
            }
            if (stop_.load()) return failure_;
            changed_.wait_for(lock, cancel_poll);
            // The requests' own idle notices reach no one on their threads: this thread passes them on.
            const auto now = Clock::now();
            const auto idle = now - last_byte_;
            if (idle >= client_.options().idle_notice && now - last_idle_report_ >= idle_report_interval) {
                last_idle_report_ = now;
                lock.unlock();
                report_transfer_idle(idle);
                lock.lock();
            }
        }
        return {};
    }

    void work() {
        // Raised when the fetch ends early, which ends this worker's transfer at once.
        TransferCancelScope cancel(stop_);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return stop_.load() || !redo_.empty() || next_taken_ == slots_.size() || ahead_ == 0 ||
                       ahead_ + slots_[next_taken_].length <= kRangesAheadBytes;
            });
            if (stop_.load()) return;
            std::size_t begin = 0;
            std::size_t count = 1;
            if (!redo_.empty()) {
                begin = *redo_.begin();
                redo_.erase(redo_.begin());
            } else if (next_taken_ == slots_.size()) {
                return;
            } else {
                begin = next_taken_;
                const std::size_t most = several_ ? per_request_ : 1;
                std::uint64_t bytes = slots_[begin].length;
                while (count < most && begin + count < slots_.size()) {
                    const std::uint64_t more = slots_[begin + count].length;
                    if (bytes + more > kRequestSpanBytes || ahead_ + bytes + more > kRangesAheadBytes) break;
                    bytes += more;
                    ++count;
                }
                next_taken_ += count;
                ahead_ += bytes;
            }
            const bool asked_several = count > 1;
            lock.unlock();
            bool refused = false;
            const auto fetched = get_ranges(
                client_, url_, std::span(pieces_).subspan(begin, count), total_, validator_,
                [&](std::uint64_t offset, std::string_view bytes) {
                    return receive(begin, count, offset, bytes);
                },
                refused);
            lock.lock();
            if (stop_.load()) return;
            if (!fetched && refused && asked_several) {
                // Nothing of a refused answer was taken: its spans go again, one a request.
                several_ = false;
                for (std::size_t i = begin; i < begin + count; ++i) redo_.insert(i);
                changed_.notify_all();
                continue;
            }
            std::string failure = fetched ? std::string() : fetched.error();
            for (std::size_t i = begin; failure.empty() && i < begin + count; ++i) {
                if (slots_[i].received != slots_[i].length) failure = "the server left out bytes of a range";
            }
            if (!failure.empty()) {
                fail(failure);
                return;
            }
        }
    }

    // Called with the lock held.
    void fail(const std::string& why) {
        if (failure_.empty()) failure_ = why;
        stop_.store(true);
        changed_.notify_all();
    }

    // Takes the bytes at `offset` of an answer to the slots [begin, begin + count).
    bool receive(std::size_t begin, std::size_t count, std::uint64_t offset, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (stop_.load()) return false;
        const auto first = slots_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = first + static_cast<std::ptrdiff_t>(count);
        // The last slot starting at or before `offset`: earlier ones end before it.
        auto slot = std::upper_bound(first, last, offset,
                                     [](std::uint64_t at, const Slot& s) { return at < s.first; });
        if (slot != first) --slot;
        bool handed_slot = false;
        for (; slot != last && !bytes.empty(); ++slot) {
            const std::uint64_t want = slot->first + slot->received;
            const std::uint64_t end = slot->first + slot->length;
            if (offset + bytes.size() <= want) return true;  // held already, or between spans
            if (offset >= end) continue;
            if (offset > want) {
                fail("the server skipped bytes of a range");
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(want - offset));
            offset = want;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - want));
            slot->held.append(bytes.substr(0, take));
            slot->received += take;
            bytes.remove_prefix(take);
            offset += take;
            handed_slot = handed_slot || static_cast<std::size_t>(slot - slots_.begin()) == next_handed_;
            last_byte_ = Clock::now();
        }
        if (handed_slot) changed_.notify_all();
        return true;
    }

    HttpClient& client_;
    std::string_view url_;
    std::uint64_t total_;
    const ResourceValidator& validator_;
    std::vector<ByteRange> pieces_;
    std::size_t per_request_ = 1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    // The first slot no worker has taken, and the first not yet handed on whole.
    std::size_t next_taken_ = 0;
    std::size_t next_handed_ = 0;
    // Slots of answers that refused several ranges, to fetch again one a request.
    std::set<std::size_t> redo_;
    bool several_ = true;
    // Bytes of the slots taken and not yet handed on whole.
    std::uint64_t ahead_ = 0;
    std::atomic<bool> stop_{false};
    std::string failure_;
    // When a byte of a span last arrived, on any request.
    Clock::time_point last_byte_ = Clock::now();
    Clock::time_point last_idle_report_{};
};

}  // namespace

runtime::Status fetch_ranges(HttpClient& client, std::string_view url, const std::vector<ByteRange>& ranges,
                             std::uint64_t total, const ResourceValidator& validator,
                             const MultipartRangesReader::BytesHandler& on_bytes) {
    ParallelRanges fetch(client, url, ranges, total, validator);
    return fetch.run(on_bytes);
}

}  // namespace downloader
