/*
 * Runs one thread that keeps an etcd watch stream open through libcurl's multi interface and turns
 * its JSON lines into in-memory logs that callers query by revision. Start launches Run, which
 * calls Stream for each connection; Stream passes each complete line to Take, which updates the
 * shared state under m_lock and notifies m_changed. A caller with a view read at revision R either
 * sleeps in WaitAfter or asks the logs what happened after R, and gets false when they do not
 * reach back that far. SetDriver has to come before Start, and Stop is final.
 */
#include "Core/Farm/FarmWatch.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <curl/curl.h>
#include <glog/logging.h>

namespace Quendix {
namespace Core {
namespace FarmDetail {

namespace {

// The pause before the stream is opened again after a break.
constexpr std::chrono::milliseconds kReconnectPause{100};
// The deletions kept per kind; a wait whose view is older reads again.
constexpr std::size_t kFreedKept = 4096;
// The longest that the stream's thread sleeps without a read or a kick.
constexpr std::chrono::milliseconds kLongestPoll{1000};

struct StreamBuffer {
  std::string pending;
  std::vector<std::string> lines;
};

// libcurl may cut a message anywhere: a chunk of ab, a newline and cd adds the line ab and leaves
// cd pending for the next call. Returning anything but size * count would make libcurl abort the
// transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* buffer = static_cast<StreamBuffer*>(target);
  buffer->pending.append(data, size * count);
  std::size_t end = 0;
  while ((end = buffer->pending.find('\n')) != std::string::npos) {
    buffer->lines.push_back(buffer->pending.substr(0, end));
    buffer->pending.erase(0, end + 1);
  }
  return size * count;
}

}  // namespace

FarmWatch::FarmWatch(const EtcdClient& client, std::string prefix)
    : m_endpoints(client.Endpoints()), m_timeout(client.Timeout()), m_prefix(std::move(prefix)) {
  EtcdClient::InitialiseCurl();
  m_multi = curl_multi_init();
  if (m_multi == nullptr) {
    throw std::bad_alloc();
  }
}

FarmWatch::~FarmWatch() {
  Stop();
  curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void FarmWatch::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
  }
  // The thread may be sleeping in curl_multi_poll or, between streams, on m_changed, so both are
  // woken. The join comes after m_lock is released, since Run needs the lock to see m_stop; called
  // from the driver, Stop would join its own thread.
  curl_multi_wakeup(static_cast<CURLM*>(m_multi));
  m_changed.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void FarmWatch::SetDriver(std::function<std::chrono::steady_clock::time_point()> drive) { m_drive = std::move(drive); }

void FarmWatch::Start() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running && !m_stop) {
    m_running = true;
    m_thread = std::thread([this] { Run(); });
  }
}

void FarmWatch::Kick() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_kicked = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(m_multi));
  m_changed.notify_all();
}

bool FarmWatch::ChangedAfter(std::int64_t revision, const std::vector<std::string>& kinds) {
  std::lock_guard<std::mutex> hold(m_lock);
  return ChangedLocked(revision, kinds);
}

std::uint64_t FarmWatch::Broken() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_broken ? m_breaks : 0;
}

void FarmWatch::Unanswered() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_broken) {
      return;
    }
    // The new number differs from the breaksSeen that WaitAfter wrote back, so waits already told
    // of this break return kBroken again; the Kick gets the driver to look as well.
    ++m_breaks;
  }
  m_changed.notify_all();
  Kick();
}

bool FarmWatch::ChangedLocked(std::int64_t revision, const std::vector<std::string>& kinds) const {
  if (m_start == 0) {
    // Until etcd says the stream is there, nothing it brings is known.
    return false;
  }
  // A stream made at etcd revision 100 has m_start 101: a view read at 100 misses nothing (101 >
  // 101 is false), while one read at 99 cannot know what happened at 100 and counts as changed. A
  // waiter that left counts whatever the kinds.
  if (m_start > revision + 1 || m_waiterLeft > revision) {
    return true;
  }
  for (const std::string& kind : kinds) {
    const auto found = m_kinds.find(kind);
    if (found != m_kinds.end() && found->second > revision) {
      return true;
    }
  }
  return false;
}

std::chrono::steady_clock::time_point FarmWatch::Drive() {
  if (!m_drive) {
    return std::chrono::steady_clock::time_point::max();
  }
  {
    // Cleared before the driver runs, not after: a Kick that arrives while it runs sets the flag
    // again, and the thread then runs the driver once more instead of sleeping.
    std::lock_guard<std::mutex> hold(m_lock);
    m_kicked = false;
  }
  return m_drive();
}

void FarmWatch::Wake() {
  // Taken and released, so that a wait between its test and its sleep
  // sees the change.
  { std::lock_guard<std::mutex> hold(m_lock); }
  m_changed.notify_all();
}

FarmWatch::Woken FarmWatch::WaitAfter(std::int64_t revision, const std::vector<std::string>& kinds,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& asked, std::uint64_t& breaksSeen) {
  Start();
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    // Called with m_lock held, so asked must not call a method here that takes the lock. It is
    // tested first, so it wins over a break or a change found at the same time.
    if (asked()) {
      return Woken::kAsked;
    }
    // With break 1 under way, a caller passing 0 returns at once and has 1 written back; its next
    // call is not woken for the break again until Unanswered or a later break raises the number.
    if (m_broken && m_breaks != breaksSeen) {
      breaksSeen = m_breaks;
      return Woken::kBroken;
    }
    if (ChangedLocked(revision, kinds)) {
      return Woken::kChanged;
    }
    if (m_changed.wait_until(hold, deadline) == std::cv_status::timeout && !asked()) {
      return Woken::kTimedOut;
    }
  }
}

bool FarmWatch::FreedSince(const std::string& kind, std::int64_t revision, const std::set<std::string>& counted,
                           std::uint64_t& units) {
  std::lock_guard<std::mutex> hold(m_lock);
  units = 0;
  if (!m_running || m_broken || m_start == 0 || m_start > revision + 1) {
    return false;
  }
  const auto found = m_freed.find(kind);
  if (found == m_freed.end()) {
    return true;
  }
  // Entries up to droppedThrough may be gone, later ones are kept: with 60, a view at 60 can still
  // be answered and one at 59 cannot.
  if (found->second.droppedThrough > revision) {
    return false;
  }
  for (const Freed& freed : found->second.recent) {
    // A hold made after the view was never in its count, so its end frees nothing there: for a
    // view at 50, one created at 40 and deleted at 55 counts, one created at 52 and deleted at 55
    // does not.
    if (freed.revision > revision && freed.created <= revision && counted.count(freed.key) == 0) {
      units += freed.units;
    }
  }
  return true;
}

bool FarmWatch::HeldThrough(const std::string& kind, std::int64_t revision, const std::set<std::string>& counted,
                            std::uint64_t& used, std::int64_t& through) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running || m_broken || m_start == 0 || m_start > revision + 1) {
    return false;
  }
  const FreedLog& freedLog = m_freed[kind];
  const WrittenLog& writtenLog = m_written[kind];
  if (freedLog.droppedThrough > revision || writtenLog.droppedThrough > revision) {
    return false;
  }
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  for (const Written& written : writtenLog.recent) {
    if (written.revision > revision) {
      added += written.units;
    }
  }
  for (const Freed& freed : freedLog.recent) {
    // Unlike in FreedSince there is no test on created: a hold both written and deleted since the
    // view was added above and has to come off here.
    if (freed.revision > revision && counted.count(freed.key) == 0) {
      removed += freed.units;
    }
  }
  // The subtraction is capped so that the unsigned count stops at 0 instead of wrapping: 10 held,
  // 4 added and 6 removed give 14 - 6 = 8, while 2 held and 5 removed give 0.
  used = used + added - std::min(used + added, removed);
  // m_start - 1 is the revision etcd named when m_start was set, so the answer reaches that far
  // even before an event has come.
  through = std::max({m_seen, m_start - 1, revision});
  return true;
}

bool FarmWatch::JoinedSince(std::int64_t revision, std::vector<Joined>& joined) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running || m_broken || m_start == 0 || m_start > revision + 1 || m_joinedDroppedThrough > revision) {
    return false;
  }
  // Matches are appended to what the caller passed in, and a waiter that has left since is still
  // listed; LeftSince tells of that.
  for (const Joined& waiter : m_joined) {
    if (waiter.turn > revision) {
      joined.push_back(waiter);
    }
  }
  return true;
}

bool FarmWatch::TakeHanded(const std::string& id, std::vector<Handed>& holds) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_handed.find(id);
  if (found == m_handed.end()) {
    return false;
  }
  holds = std::move(found->second);
  m_handed.erase(found);
  return true;
}

bool FarmWatch::WaitStarted(std::chrono::steady_clock::time_point deadline) {
  Start();
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_until(hold, deadline, [this] { return m_stop || m_broken || m_start != 0; }) && m_start != 0;
}

bool FarmWatch::LeftSince(std::int64_t revision, std::set<std::string>& keys, std::int64_t& through) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running || m_broken || m_start == 0 || m_start > revision + 1 || m_leftDroppedThrough > revision) {
    return false;
  }
  for (const Left& left : m_left) {
    if (left.revision > revision) {
      keys.insert(left.key);
    }
  }
  through = std::max(m_seen, m_start - 1);
  return true;
}

void FarmWatch::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  std::size_t failures = 0;
  while (!m_stop) {
    // The first stream starts now, where etcd sends at once; one that
    // resumes starts after the last revision told, which etcd catches up on
    // (from that revision itself, its deletions would count twice).
    const std::int64_t from = m_seen != 0 ? m_seen + 1 : m_start;
    hold.unlock();
    const Ended ended = Stream(from);
    hold.lock();
    if (ended == Ended::kStopped || m_stop) {
      break;
    }
    if (ended == Ended::kCompacted) {
      // What came between is gone: from now, and every wait reads again
      // once the new stream is made (m_start set then).
      m_start = 0;
      m_seen = 0;
      failures = 0;
      continue;
    }
    // A stream that etcd had made is reopened without a pause and clears the count, so only tries
    // that fail in a row add up to a break.
    if (ended == Ended::kEnded) {
      failures = 0;
      continue;
    }
    // With three endpoints the third failure in a row declares the break, as Stream moves on one
    // endpoint after a failed connection. While m_broken stays set, further failures raise no new
    // number.
    if (++failures >= m_endpoints.size() && !m_broken) {
      m_broken = true;
      ++m_breaks;
      m_changed.notify_all();
    }
    // The pause before the next try still drives the waits: their deadlines
    // and cancellations do not wait for etcd.
    const auto resume = std::chrono::steady_clock::now() + kReconnectPause;
    while (!m_stop && std::chrono::steady_clock::now() < resume) {
      hold.unlock();
      const auto next = Drive();
      hold.lock();
      m_changed.wait_until(hold, std::min(resume, next), [this] { return m_stop || m_kicked; });
    }
  }
}

FarmWatch::Ended FarmWatch::Stream(std::int64_t from) {
  auto* multi = static_cast<CURLM*>(m_multi);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return Ended::kFailed;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_created = false;
    m_compacted = false;
  }
  const std::string& endpoint = m_endpoints[m_endpointAt % m_endpoints.size()];
  const std::string url = endpoint + "/v3/watch";
  nlohmann::json create = {{"create_request",
                            {{"key", EtcdClient::Encode(m_prefix)},
                             {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(m_prefix))},
                             {"prev_kv", true}}}};
  if (from != 0) {
    create["create_request"]["start_revision"] = std::to_string(from);
  }
  const std::string body = create.dump();
  StreamBuffer buffer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the text, so body has to live until the transfer is
  // over. Only connecting gets a time limit below; one on the whole transfer would cut a healthy
  // stream.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &buffer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // A member cut off from the majority would accept the stream and send
  // nothing; asked to, it refuses at once, and the stream moves on.
  curl_slist* headers = curl_slist_append(nullptr, "Grpc-Metadata-hasleader: true");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_multi_add_handle(multi, easy);
  bool stopped = false;
  bool created = false;
  bool compacted = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    // Lines are taken before running is looked at, so the last messages of a stream that has just
    // ended are not lost.
    for (const std::string& line : buffer.lines) {
      Take(line);
    }
    buffer.lines.clear();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      stopped = m_stop;
      created = m_created;
      compacted = m_compacted;
    }
    if (running == 0 || stopped || compacted) {
      break;
    }
    const auto next = Drive();
    const auto now = std::chrono::steady_clock::now();
    // The cast drops the fraction, so a millisecond is added: 0.4 ms left becomes 1 rather than 0,
    // and the loop does not spin until the time comes.
    const auto wait = next <= now
                          ? std::chrono::milliseconds(0)
                          : std::min(kLongestPoll, std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                                                       std::chrono::milliseconds(1));
    bool kicked = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      kicked = m_kicked;
    }
    if (!kicked) {
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (stopped) {
    return Ended::kStopped;
  }
  if (compacted) {
    LOG(WARNING) << "The farm's watch at " << endpoint << " resumed from revision " << from
                 << ", which etcd has compacted; it starts again from now, and every wait reads the farm again.";
    return Ended::kCompacted;
  }
  LOG(WARNING) << "The farm's watch stream at " << endpoint << (created ? " ended" : " could not be opened")
               << "; opening it again, at the next endpoint.";
  ++m_endpointAt;
  return created ? Ended::kEnded : Ended::kFailed;
}

void FarmWatch::RecordWritten(const std::string& tail, const std::string& key, const std::string& value,
                              std::int64_t revision, bool created) {
  // tail: <kind>/<lease>/<serial>-<i>, or <kind>/<lease>/<serial>-h<i> when
  // a give-back wrote it for the waiter <lease>/<serial>.
  const std::size_t kindEnd = tail.find('/');
  if (kindEnd == std::string::npos) {
    return;
  }
  std::uint64_t units = 0;
  try {
    units = std::stoull(value);
  } catch (const std::exception&) {
    // Not a count: it counts as all there is, as a view counts it.
    units = std::numeric_limits<unsigned int>::max();
  }
  WrittenLog& log = m_written[tail.substr(0, kindEnd)];
  if (created) {
    log.recent.push_back({revision, units, key});
    if (log.recent.size() > kFreedKept) {
      log.droppedThrough = log.recent.front().revision;
      log.recent.pop_front();
    }
  } else {
    // A hold's value rewritten: the log cannot say what it was.
    log.droppedThrough = revision;
  }
  // For gpu/7f/3-h0 the first slash is at 3 and -h at 8, so the id is the 8 - 3 - 1 = 4 characters
  // 7f/3 and the index is 0. A -h found before kindEnd belongs to the kind's name and marks
  // nothing.
  const std::size_t handed = tail.rfind("-h");
  if (handed == std::string::npos || handed < kindEnd) {
    return;
  }
  std::size_t index = 0;
  try {
    index = std::stoul(tail.substr(handed + 2));
  } catch (const std::exception&) {
    return;
  }
  const std::string id = tail.substr(kindEnd + 1, handed - kindEnd - 1);
  if (m_handed.count(id) == 0) {
    m_handedOrder.push_back(id);
    if (m_handedOrder.size() > kFreedKept) {
      m_handed.erase(m_handedOrder.front());
      m_handedOrder.pop_front();
    }
  }
  m_handed[id].push_back({key, index, units, revision});
}

void FarmWatch::Take(const std::string& message) {
  // Parsing does not throw here; a line that is not an object with a result is dropped, so an
  // error reply leaves m_created false and Stream reports kFailed.
  const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result")) {
    return;
  }
  const nlohmann::json& result = parsed["result"];
  std::lock_guard<std::mutex> hold(m_lock);
  if (result.value("created", false)) {
    m_broken = false;
    m_created = true;
    // Set only when unset: a resumed stream keeps the old m_start, so views read before the
    // interruption can still be answered. A header revision of 100 gives 101, the first revision
    // this stream tells.
    if (m_start == 0) {
      m_start = EtcdClient::Number(result["header"], "revision") + 1;
    }
    m_changed.notify_all();
  }
  if (EtcdClient::Number(result, "compact_revision") != 0 || result.value("canceled", false)) {
    // The history it needs is gone (etcd cancels the watch and names the
    // compacted revision): Run starts a stream from now.
    m_compacted = true;
    return;
  }
  const auto events = result.find("events");
  if (events == result.end()) {
    return;
  }
  for (const nlohmann::json& event : *events) {
    const nlohmann::json& kv = event["kv"];
    const std::int64_t revision = EtcdClient::Number(kv, "mod_revision");
    m_seen = std::max(m_seen, revision);
    const bool deleted = event.value("type", "") == "DELETE";
    const std::string key = EtcdClient::Decode(kv.value("key", ""));
    if (key.compare(0, m_prefix.size(), m_prefix) != 0) {
      continue;
    }
    const std::string rest = key.substr(m_prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string section = rest.substr(0, slash);
    if (section == "wait" && deleted) {
      m_waiterLeft = std::max(m_waiterLeft, revision);
      m_left.push_back({revision, key});
      if (m_left.size() > kFreedKept) {
        m_leftDroppedThrough = m_left.front().revision;
        m_left.pop_front();
      }
    } else if (section == "wait" && EtcdClient::Number(kv, "create_revision") == revision) {
      // Equal create and mod revisions mean that the key is new; a rewrite of a waiter's value is
      // not a second joining.
      m_joined.push_back({revision, key, EtcdClient::Decode(kv.value("value", ""))});
      if (m_joined.size() > kFreedKept) {
        m_joinedDroppedThrough = m_joined.front().turn;
        m_joined.pop_front();
      }
    } else if (section == "hold" && !deleted) {
      RecordWritten(rest.substr(slash + 1), key, EtcdClient::Decode(kv.value("value", "")), revision,
                    EtcdClient::Number(kv, "create_revision") == revision);
    } else if ((section == "hold" && deleted) || section == "cap") {
      const std::size_t kindEnd = rest.find('/', slash + 1);
      // For hold/gpu/7f/3-0 the slashes are at 4 and 8, so 8 - 4 - 1 = 3 characters give gpu;
      // cap/gpu has no second slash and the remainder is taken whole.
      const std::string kind = rest.substr(slash + 1, kindEnd == std::string::npos ? kindEnd : kindEnd - slash - 1);
      std::int64_t& latest = m_kinds[kind];
      latest = std::max(latest, revision);
      const auto previous = event.find("prev_kv");
      if (section == "hold" && previous != event.end()) {
        FreedLog& log = m_freed[kind];
        std::uint64_t units = 0;
        try {
          units = std::stoull(EtcdClient::Decode(previous->value("value", "")));
        } catch (const std::exception&) {
          // Not a count: nothing is counted as freed, and the wait reads again.
        }
        // A deletion's own kv carries no create_revision, so it is read from the previous value,
        // which prev_kv in the create request asked for.
        log.recent.push_back({revision, EtcdClient::Number(*previous, "create_revision"), units, key});
        if (log.recent.size() > kFreedKept) {
          log.droppedThrough = log.recent.front().revision;
          log.recent.pop_front();
        }
      }
    }
  }
  m_changed.notify_all();
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
