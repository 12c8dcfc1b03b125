// The farm budget in etcd.
//
// Keys, all below quendix/<namespace>/ (P below):
//   P cap/<kind>                         the kind's capacity, decimal; written by an operator
//                                        (FarmBudget::SetCapacity), never by a grant; no lease
//   P hold/<kind>/<lease>/<serial>-<i>   units of request i of one grant, decimal; bound to
//                                        the holder's lease
//   P hold/<kind>/<lease>/<serial>-h<i>  the same, written for the waiter <lease>/<serial> by a
//                                        give-back that handed it its grant; bound to its lease
//   P wait/<lease>/<serial>[/<ask>]      a waiter: the kinds it asks for, comma-separated;
//                                        bound to the lease; its create revision is its turn;
//                                        <ask> its requests (FarmHandOff.h), none with alternatives
//   P node/<lease>                       "<host> <pid>" of the lease's process, for status
// <lease> is the lease id in 16 hex digits, <serial> a counter of the process.
//
// Leases: one per process (FarmLease), renewed every third of its time to
// live. Every key a process writes is bound to it, so when the process dies
// or is cut off for longer than the lease, etcd deletes its holds and waits
// at once, by itself: the units come back within the lease time plus etcd's
// expiry sweep (500 ms).
//
// A view of kind k at revision R: the sum of the values under P hold/k/ and
// the value of P cap/k, read by one range each, all kinds of a call in one
// transaction, so at one revision.
//
// Grant, one transaction:
//   compare  for each kind k:  MOD(P hold/k/ .. end) < R_k + 1   no hold of k written since R_k
//                              MOD(P cap/k)          < R_k + 1   k's capacity unchanged since R_k
//            with the queue:   CREATE(P wait/ .. end) < Q + 1    nobody joined the queue since Q
//   success  put P hold/k/<lease>/<serial>-<i> = units, with the lease, per request;
//            with a wait: delete its P wait/ key; read the queue (P wait/), which
//            the grant's give-back hands on to
//   failure  the ranges of a fresh view (the kinds, and the queue): read at the
//            transaction's revision, so a lost race costs no extra request
// The grant's revision (the transaction's) is its fencing token.
//
// Invariant: at every revision, for every kind, the sum of the holds is at
// most the capacity. A grant is decided on a view at R_k in which used_k +
// asked_k <= capacity_k; its compare proves that no hold of k was created or
// changed and the capacity not changed between R_k and the commit, so at the
// commit the holds are those of R_k less any deleted since (deletions only
// lower the sum) plus the grant's. Views cached from earlier transactions
// stay sound for the same reason: a deletion never makes a cached view
// overstate what is free, and anything else fails the compare. Only an
// operator who lowers a capacity below what is held makes the sum exceed it;
// then nothing more is granted until the holds fall below it.
//
// Give-back: one transaction deleting the grant's holds. When the queue, as
// read by the grant and brought up to date by the watch, has waiters at its
// head whose asks the freed units (with what is free) meet, by the queue's
// rule, the same transaction hands them on (FarmHandOff):
//   compare  for each kind k of their asks:  MOD(P hold/k/ .. end) < T_k + 1   (T_k: the revision
//                                              through which the view and the watch count k's holds)
//                                             MOD(P cap/k) < R_k + 1          (the capacity read at R_k)
//            for each waiter w:               CREATE(w's key) = w's turn       (still waiting)
//   success  delete the grant's holds; per waiter, put P hold/k/<its lease>/<its serial>-h<i>
//            with its lease, and delete its key
//   failure  delete the grant's holds: a plain give-back
// The invariant holds as for a grant: the holds of k at the commit are those
// counted through T_k, less deletions, less the grant's, plus the waiters'.
// A waiter gone (given up, or dead with its lease: its key goes with it)
// fails the compare, and the units come back plainly. The waiter sees its
// key deleted and its holds written in the same watch event and has its
// grant without a request; a waiter that gives up deletes, with its key,
// whatever was handed to it meanwhile. So a hand-off costs one write where a
// give-back and the waiter's grant cost two.
//
// Waiting (FarmBudget::TakeFor): a call that cannot be granted at once puts
// its P wait/ key in the transaction that found so (the failure branch, or
// the read of a fresh view, puts it before its ranges, so the view shows it
// and its create revision is the transaction's) and from then on, with
// every fresh view, may grant only if no waiter of an earlier turn asks for
// one of its kinds:
// first come, first served across the farm, with the bypass for a waiter
// that asks for none of an earlier one's kinds. A call that waits does not
// poll: it sleeps on FarmWatch, one watch stream on P of the process, until
// a hold of one of its kinds is deleted, a capacity of them changes or a
// waiter leaves, after the revision of its view. The watch asks for the
// deleted keys' last values, so a wait woken by a give-back counts the units
// freed since its view (of holds that the view counted, less those this
// process took off already) and sends the grant's transaction at once: the
// compare above keeps that sound, and a lost race brings a fresh view. A
// refusal or a sleep is only ever decided on a fresh view. A plain Take
// does not queue, as in the broker.
//
// etcd unreachable: every call to it goes to each endpoint in turn within
// the request timeout, then throws FarmUnavailable; a wait whose watch
// breaks is refused at once. Deletes that could not be sent (give-backs,
// waits given up) are retried by the keep-alive thread until they are sent
// or the lease is gone.
#include "Core/Farm/FarmTable.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <boost/throw_exception.hpp>
#include <glog/logging.h>

#include "Core/Farm/FarmUnavailable.h"
#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

namespace {

// A grant's transaction that loses every race in a row gives up after this
// many; each loss means another grant or a capacity change got in first.
constexpr int kMaxRaces = 64;
// The give-backs that a cached view remembers before it is read again.
constexpr std::size_t kGivenBackKept = 1024;

std::string NodeName() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) {
    host[0] = '?';
  }
  return std::string(host.data()) + " " + std::to_string(getpid());
}

std::vector<std::string> KindsOf(const std::vector<Request>& requests) {
  std::set<std::string> kinds;
  for (const Request& request : requests) {
    kinds.insert(request.type);
  }
  return {kinds.begin(), kinds.end()};
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

std::uint64_t Units(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    // A value that no grant of this library wrote still counts as held.
    return std::numeric_limits<unsigned int>::max();
  }
}

nlohmann::json Range(const std::string& key, const std::string& end) {
  nlohmann::json range = {{"key", EtcdClient::Encode(key)}};
  if (!end.empty()) {
    range["range_end"] = EtcdClient::Encode(end);
  }
  return {{"request_range", range}};
}

const nlohmann::json& Kvs(const nlohmann::json& response) {
  static const nlohmann::json kNone = nlohmann::json::array();
  const nlohmann::json& range = response["response_range"];
  const auto found = range.find("kvs");
  return found == range.end() ? kNone : *found;
}

// The create revision of `key` in the ranges of a transaction's answer, or
// 0. The client sends a transaction again to the next member when one times
// out, and the first may have committed it: a grant's second send then
// fails its compare on the grant's own holds, and a wait's second put keeps
// the first's create revision, its turn.
std::int64_t CreatedIn(const nlohmann::json& answer, const std::string& key) {
  const std::string wanted = EtcdClient::Encode(key);
  const auto responses = answer.find("responses");
  if (responses == answer.end()) {
    return 0;
  }
  for (const nlohmann::json& response : *responses) {
    if (!response.contains("response_range")) {
      continue;
    }
    for (const nlohmann::json& kv : Kvs(response)) {
      if (kv.value("key", "") == wanted) {
        return EtcdClient::Number(kv, "create_revision");
      }
    }
  }
  return 0;
}

[[noreturn]] void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(what));
}

}  // namespace

std::exception_ptr Refusal(const std::vector<Request>& requests, const Outcome& outcome) {
  try {
    if (outcome.what == Outcome::What::kHeldBack) {
      BOOST_THROW_EXCEPTION(NotEnoughResource()
                            << ComputingResourceException::TagResourceType(requests.front().type)
                            << ComputingResourceException::TagRequestedAmount(requests.front().amount)
                            << TagDescription("held back by earlier waiters"));
    }
    const Request& request = requests.at(outcome.failed);
    BOOST_THROW_EXCEPTION(NotEnoughResource() << ComputingResourceException::TagResourceType(request.type)
                                              << ComputingResourceException::TagRequestedAmount(request.amount)
                                              << ComputingResourceException::TagFreeAmount(outcome.free)
                                              << ComputingResourceException::TagCapacity(outcome.capacity));
  } catch (...) {
    return std::current_exception();
  }
}

bool FarmTable::ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

namespace {

std::string CheckedPrefix(const FarmOptions& options) {
  if (!FarmTable::ValidName(options.farmNamespace)) {
    throw std::invalid_argument("farm namespace \"" + options.farmNamespace + "\" is not 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  if (options.endpoints.empty()) {
    throw std::invalid_argument("no etcd endpoint given for the farm");
  }
  if (options.leaseTime.count() <= 0 || options.requestTimeout.count() <= 0) {
    throw std::invalid_argument("the farm's lease time and request timeout must be positive");
  }
  return "quendix/" + options.farmNamespace + "/";
}

}  // namespace

FarmTable::FarmTable(const FarmOptions& options)
    : m_prefix(CheckedPrefix(options)),
      m_client(options.endpoints, options.requestTimeout),
      m_async(*this),
      m_watch(m_client, m_prefix),
      m_lease(
          m_client, options.leaseTime, m_prefix + "node/", NodeName(),
          [this] {
            m_watch.Wake();
            m_watch.Kick();
          },
          [this] { m_watch.Unanswered(); }) {
  m_watch.SetDriver([this] { return m_async.Drive(); });
}

// The watch's thread drives the asynchronous waits, which the lease and the
// client serve: it stops first.
FarmTable::~FarmTable() { m_watch.Stop(); }

nlohmann::json FarmTable::ViewRanges(const std::vector<std::string>& kinds, bool queue) const {
  nlohmann::json ranges = nlohmann::json::array();
  for (const std::string& kind : kinds) {
    ranges.push_back(Range(HoldPrefix(kind), EtcdClient::PrefixEnd(HoldPrefix(kind))));
    ranges.push_back(Range(CapacityKey(kind), ""));
  }
  if (queue) {
    ranges.push_back(Range(QueuePrefix(), EtcdClient::PrefixEnd(QueuePrefix())));
  }
  return ranges;
}

void FarmTable::Absorb(const std::vector<std::string>& kinds, bool queue, const nlohmann::json& responses,
                       std::size_t first, std::int64_t revision) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::size_t at = first;
  for (const std::string& kind : kinds) {
    KindView view;
    view.known = true;
    view.revision = revision;
    for (const nlohmann::json& kv : Kvs(responses.at(at))) {
      view.used += Units(EtcdClient::Decode(kv.value("value", "")));
    }
    const nlohmann::json& capacity = Kvs(responses.at(at + 1));
    if (!capacity.empty()) {
      view.capacitySet = true;
      view.capacity = static_cast<unsigned int>(std::min<std::uint64_t>(
          Units(EtcdClient::Decode(capacity[0].value("value", ""))), std::numeric_limits<unsigned int>::max()));
    }
    KindView& cached = m_kinds[kind];
    if (!cached.known || cached.revision <= revision) {
      cached = view;
    }
    at += 2;
  }
  if (queue) {
    QueueView view;
    view.known = true;
    view.revision = revision;
    for (const nlohmann::json& kv : Kvs(responses.at(at))) {
      view.waiters.push_back(WaiterOf(EtcdClient::Number(kv, "create_revision"),
                                      EtcdClient::Decode(kv.value("key", "")),
                                      EtcdClient::Decode(kv.value("value", ""))));
    }
    if (!m_queue.known || m_queue.revision <= revision) {
      m_queue = std::move(view);
    }
  }
}

Outcome FarmTable::Decide(const std::vector<Request>& requests, bool queue, const QueuedWait* wait,
                          const std::map<std::string, std::uint64_t>& used, const std::set<std::string>& left) const {
  Outcome outcome;
  // What no free unit could meet is refused before any waiter holds it back.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    const KindView& view = m_kinds.at(request.type);
    const unsigned int floor = request.allowPartial ? std::max(1U, request.atLeast) : request.amount;
    if (!view.capacitySet || floor > view.capacity || (request.allowPartial && floor > request.amount)) {
      const std::uint64_t held = used.at(request.type);
      outcome.what = Outcome::What::kNever;
      outcome.failed = i;
      outcome.free = held < view.capacity ? static_cast<unsigned int>(view.capacity - held) : 0U;
      outcome.capacity = view.capacity;
      return outcome;
    }
  }
  if (queue) {
    const std::int64_t turn = wait != nullptr ? wait->turn : std::numeric_limits<std::int64_t>::max();
    for (const Waiter& waiter : m_queue.waiters) {
      if (waiter.turn >= turn || (wait != nullptr && waiter.key == wait->key) || left.count(waiter.key) != 0) {
        continue;
      }
      for (const Request& request : requests) {
        if (std::find(waiter.kinds.begin(), waiter.kinds.end(), request.type) != waiter.kinds.end()) {
          outcome.what = Outcome::What::kHeldBack;
          return outcome;
        }
      }
    }
  }
  std::map<std::string, std::uint64_t> given;
  outcome.what = Outcome::What::kGranted;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    const KindView& view = m_kinds.at(request.type);
    const unsigned int floor = request.allowPartial ? std::max(1U, request.atLeast) : request.amount;
    std::uint64_t& taken = given[request.type];
    const std::uint64_t held = used.at(request.type) + taken;
    const unsigned int free = held < view.capacity ? static_cast<unsigned int>(view.capacity - held) : 0U;
    Request record = request;
    record.amount = request.allowPartial ? std::min(request.amount, free) : request.amount;
    if (!view.capacitySet || floor > view.capacity || (request.allowPartial && floor > request.amount)) {
      outcome.what = Outcome::What::kNever;
    } else if (record.amount < floor || record.amount > free) {
      outcome.what = Outcome::What::kShort;
    }
    if (outcome.what != Outcome::What::kGranted) {
      outcome.records.clear();
      outcome.failed = i;
      outcome.free = free;
      outcome.capacity = view.capacity;
      return outcome;
    }
    taken += record.amount;
    outcome.records.push_back(record);
  }
  return outcome;
}

Outcome FarmTable::TryGrant(const std::vector<Request>& requests, bool queue, QueuedWait* wait) {
  const std::vector<std::string> kinds = KindsOf(requests);
  const nlohmann::json ranges = ViewRanges(kinds, queue);
  // The ops of a fresh view: the wait's put first while it is not queued.
  const auto viewOps = [&] {
    nlohmann::json ops = nlohmann::json::array();
    if (wait != nullptr && !wait->Queued()) {
      ops.push_back({{"request_put",
                      {{"key", EtcdClient::Encode(wait->key)},
                       {"value", EtcdClient::Encode(wait->kinds)},
                       {"lease", std::to_string(wait->lease->Id())}}}});
    }
    ops.insert(ops.end(), ranges.begin(), ranges.end());
    return ops;
  };
  // Takes a fresh view's answer, and the wait's turn when it was put; true
  // when the view shows the wait's grant made by a give-back, in `handed`.
  Outcome handed;
  const auto absorbView = [&](const nlohmann::json& answer) {
    const std::int64_t revision = EtcdClient::Number(answer["header"], "revision");
    std::size_t first = 0;
    if (wait != nullptr && !wait->Queued()) {
      const std::int64_t created = queue ? CreatedIn(answer, wait->key) : 0;
      wait->turn = created != 0 ? created : revision;
      first = 1;
    }
    Absorb(kinds, queue, answer["responses"], first, revision);
    return wait != nullptr && wait->Queued() && HandedIn(answer, *wait, handed);
  };
  if (!m_watchStarted.exchange(true)) {
    // A holder's give-back hands its units on only when it has watched the
    // queue since its grant: the stream is there before the first.
    m_watch.WaitStarted(std::chrono::steady_clock::now() + m_client.Timeout());
  }
  bool fresh = false;
  for (int race = 0; race < kMaxRaces; ++race) {
    bool known = true;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (const std::string& kind : kinds) {
        known = known && m_kinds[kind].known;
      }
      known = known && (!queue || m_queue.known);
    }
    if (!known) {
      if (absorbView(m_client.Call("/v3/kv/txn", {{"success", viewOps()}}))) {
        return handed;
      }
      fresh = true;
    }
    Outcome outcome;
    nlohmann::json compare = nlohmann::json::array();
    std::map<std::string, std::uint64_t> used;
    // The waiters that left since the cached queue, and whether the watch
    // could tell: then a wait held back is held back still.
    std::set<std::string> left;
    std::int64_t told = 0;
    std::int64_t queueRevision = 0;
    bool queueTold = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // A wait not queued yet must reach etcd to take its place.
      queueTold = queue && !fresh && m_queue.known && (wait == nullptr || wait->Queued()) &&
                  m_watch.LeftSince(m_queue.revision, left, told);
      queueRevision = m_queue.revision;
      // A cached view less the holds deleted since, as the watch saw them:
      // still never less than what is held, so the compare keeps it sound.
      for (const std::string& kind : kinds) {
        const KindView& view = m_kinds[kind];
        std::uint64_t freed = 0;
        if (fresh || !m_watch.FreedSince(kind, view.revision, view.givenBack, freed)) {
          freed = 0;
        }
        used[kind] = view.used - std::min(view.used, freed);
      }
      outcome = Decide(requests, queue, wait, used, left);
      if (outcome.what == Outcome::What::kGranted) {
        for (const std::string& kind : kinds) {
          const std::string next = std::to_string(m_kinds[kind].revision + 1);
          compare.push_back({{"key", EtcdClient::Encode(HoldPrefix(kind))},
                             {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(HoldPrefix(kind)))},
                             {"target", "MOD"},
                             {"result", "LESS"},
                             {"mod_revision", next}});
          compare.push_back({{"key", EtcdClient::Encode(CapacityKey(kind))},
                             {"target", "MOD"},
                             {"result", "LESS"},
                             {"mod_revision", next}});
        }
        if (queue) {
          compare.push_back({{"key", EtcdClient::Encode(QueuePrefix())},
                             {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(QueuePrefix()))},
                             {"target", "CREATE"},
                             {"result", "LESS"},
                             {"create_revision", std::to_string(m_queue.revision + 1)}});
        }
      }
    }
    if (outcome.what == Outcome::What::kHeldBack && queueTold) {
      outcome.revision = std::max(told, queueRevision);
      return outcome;
    }
    if (outcome.what != Outcome::What::kGranted) {
      if (fresh) {
        std::lock_guard<std::mutex> hold(m_lock);
        outcome.revision = queue ? m_queue.revision : std::numeric_limits<std::int64_t>::max();
        for (const std::string& kind : kinds) {
          outcome.revision = std::min(outcome.revision, m_kinds[kind].revision);
        }
        return outcome;
      }
      // A cached view may miss units come back since: only a fresh one refuses.
      std::lock_guard<std::mutex> hold(m_lock);
      for (const std::string& kind : kinds) {
        m_kinds[kind].known = false;
      }
      m_queue.known = m_queue.known && !queue;
      continue;
    }
    const std::shared_ptr<LeaseState> lease = wait != nullptr ? wait->lease : m_lease.Current();
    if (lease->Lost()) {
      Unavailable("The farm lease of this process was lost while it waited; its place in the queue is gone.");
    }
    const std::string owner = EtcdClient::Hex(lease->Id()) + "/" + std::to_string(m_serial.fetch_add(1)) + "-";
    nlohmann::json puts = nlohmann::json::array();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < outcome.records.size(); ++i) {
      if (outcome.records[i].amount == 0) {
        continue;
      }
      keys.push_back(HoldPrefix(outcome.records[i].type) + owner + std::to_string(i));
      puts.push_back({{"request_put",
                       {{"key", EtcdClient::Encode(keys.back())},
                        {"value", EtcdClient::Encode(std::to_string(outcome.records[i].amount))},
                        {"lease", std::to_string(lease->Id())}}}});
    }
    if (wait != nullptr && wait->Queued()) {
      puts.push_back({{"request_delete_range", {{"key", EtcdClient::Encode(wait->key)}}}});
    }
    // The queue as the grant leaves it, so that its give-back knows whom
    // it may hand to.
    puts.push_back(Range(QueuePrefix(), EtcdClient::PrefixEnd(QueuePrefix())));
    const bool waitPut = wait != nullptr && !wait->Queued();
    nlohmann::json answer;
    try {
      answer = m_client.Call("/v3/kv/txn", {{"compare", compare}, {"success", puts}, {"failure", viewOps()}});
    } catch (const FarmUnavailable&) {
      // A member that timed out may still commit the grant: its holds must
      // not stay under a lease that lives on.
      m_lease.DeleteLater(lease, keys);
      throw;
    } catch (const EtcdError& error) {
      if (std::string(error.what()).find("lease not found") == std::string::npos) {
        throw;
      }
      // The lease is gone: etcd refuses a put bound to it.
      if (lease->MarkLost()) {
        LOG(ERROR) << "The farm lease " << EtcdClient::Hex(lease->Id())
                   << " was found gone by a grant: " << error.what();
      }
      m_watch.Wake();
      m_lease.CheckNow();
      if (wait != nullptr) {
        Unavailable("The farm lease of this process was lost while it waited; its place in the queue is gone.");
      }
      continue;
    }
    std::int64_t revision = EtcdClient::Number(answer["header"], "revision");
    if (!answer.value("succeeded", false)) {
      if (absorbView(answer)) {
        return handed;
      }
      fresh = true;
      revision = keys.empty() ? 0 : CreatedIn(answer, keys.front());
      if (revision == 0) {
        continue;
      }
      // An earlier send, to a member that timed out, committed the grant
      // before this one: the view counts it, and a wait it put again goes.
      if (waitPut) {
        Dequeue(*wait);
      }
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      std::map<std::string, std::uint64_t> given;
      for (const Request& record : outcome.records) {
        given[record.type] += record.amount;
      }
      for (const std::string& kind : kinds) {
        // A view read after the commit counts the grant already.
        KindView& view = m_kinds[kind];
        if (view.revision < revision) {
          view.used = used[kind] + given[kind];
          view.revision = revision;
          view.givenBack.clear();
        }
      }
      if (answer.value("succeeded", false) && (!m_queue.known || m_queue.revision <= revision)) {
        QueueView view;
        view.known = true;
        view.revision = revision;
        for (const nlohmann::json& kv : Kvs(answer["responses"].back())) {
          view.waiters.push_back(WaiterOf(EtcdClient::Number(kv, "create_revision"),
                                          EtcdClient::Decode(kv.value("key", "")),
                                          EtcdClient::Decode(kv.value("value", ""))));
        }
        m_queue = std::move(view);
      } else if (queue) {
        auto& waiters = m_queue.waiters;
        waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                     [&](const Waiter& waiter) { return wait != nullptr && waiter.key == wait->key; }),
                      waiters.end());
        m_queue.revision = std::max(m_queue.revision, revision);
      }
    }
    outcome.keys = std::move(keys);
    outcome.revision = revision;
    outcome.lease = lease;
    return outcome;
  }
  Unavailable("A farm grant lost " + std::to_string(kMaxRaces) + " races in a row to other grants.");
}

QueuedWait FarmTable::PrepareWait(const std::vector<Request>& requests, bool ask) {
  QueuedWait wait;
  wait.lease = m_lease.Current();
  wait.id = EtcdClient::Hex(wait.lease->Id()) + "/" + std::to_string(m_serial.fetch_add(1));
  wait.key = QueuePrefix() + wait.id;
  if (ask) {
    wait.ask = requests;
    wait.key += "/" + AskText(requests);
  }
  wait.kindList = KindsOf(requests);
  for (const std::string& kind : wait.kindList) {
    wait.kinds += (wait.kinds.empty() ? "" : ",") + kind;
  }
  return wait;
}

FarmTable::Waiter FarmTable::WaiterOf(std::int64_t turn, const std::string& key, const std::string& kinds) const {
  Waiter waiter;
  waiter.turn = turn;
  waiter.key = key;
  waiter.kinds = Split(kinds);
  // <lease>/<serial>[/<ask>] after P wait/
  const std::string rest =
      key.compare(0, QueuePrefix().size(), QueuePrefix()) == 0 ? key.substr(QueuePrefix().size()) : std::string();
  const std::size_t first = rest.find('/');
  const std::size_t second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
  if (first != 16 || second == std::string::npos) {
    return waiter;
  }
  try {
    waiter.lease = static_cast<std::int64_t>(std::stoull(rest.substr(0, first), nullptr, 16));
  } catch (const std::exception&) {
    return waiter;
  }
  waiter.id = rest.substr(0, second);
  std::vector<Request> ask;
  if (ParseAsk(rest.substr(second + 1), ask)) {
    // Only an ask of the kinds that the value names: the rule is the value's.
    const bool same = std::all_of(ask.begin(), ask.end(), [&](const Request& request) {
      return std::find(waiter.kinds.begin(), waiter.kinds.end(), request.type) != waiter.kinds.end();
    });
    if (same) {
      waiter.ask = std::move(ask);
    }
  }
  return waiter;
}

Outcome FarmTable::HandedOutcome(const QueuedWait& wait, const std::vector<FarmWatch::Handed>& holds) {
  Outcome outcome;
  outcome.what = Outcome::What::kGranted;
  outcome.records = wait.ask;
  for (Request& record : outcome.records) {
    record.amount = 0;
  }
  for (const FarmWatch::Handed& held : holds) {
    if (held.index < outcome.records.size()) {
      outcome.records[held.index].amount =
          static_cast<unsigned int>(std::min<std::uint64_t>(held.units, std::numeric_limits<unsigned int>::max()));
    }
    outcome.keys.push_back(held.key);
    outcome.revision = std::max(outcome.revision, held.revision);
  }
  outcome.lease = wait.lease;
  return outcome;
}

bool FarmTable::Handed(const QueuedWait& wait, Outcome& outcome) {
  std::vector<FarmWatch::Handed> holds;
  if (!wait.Queued() || wait.ask.empty() || !m_watch.TakeHanded(wait.id, holds)) {
    return false;
  }
  outcome = HandedOutcome(wait, holds);
  return true;
}

bool FarmTable::HandedIn(const nlohmann::json& answer, const QueuedWait& wait, Outcome& outcome) const {
  if (wait.ask.empty()) {
    return false;
  }
  std::vector<FarmWatch::Handed> holds;
  const auto responses = answer.find("responses");
  if (responses == answer.end()) {
    return false;
  }
  for (const nlohmann::json& response : *responses) {
    if (!response.contains("response_range")) {
      continue;
    }
    for (const nlohmann::json& kv : Kvs(response)) {
      const std::string key = EtcdClient::Decode(kv.value("key", ""));
      const std::string mark = wait.id + "-h";
      const std::size_t at = key.find(mark);
      if (key.compare(0, m_prefix.size() + 5, m_prefix + "hold/") != 0 || at == std::string::npos ||
          key[at - 1] != '/') {
        continue;
      }
      try {
        holds.push_back({key, std::stoul(key.substr(at + mark.size())),
                         Units(EtcdClient::Decode(kv.value("value", ""))), EtcdClient::Number(kv, "create_revision")});
      } catch (const std::exception&) {
        // Not a hold of this library's naming.
      }
    }
  }
  if (holds.empty()) {
    return false;
  }
  outcome = HandedOutcome(wait, holds);
  return true;
}

void FarmTable::Dequeue(const QueuedWait& wait) noexcept {
  if (!wait.Queued()) {
    return;
  }
  try {
    // With what a give-back handed it meanwhile, should one have.
    nlohmann::json deletes = nlohmann::json::array();
    deletes.push_back({{"request_delete_range", {{"key", EtcdClient::Encode(wait.key)}}}});
    for (const std::string& kind : wait.ask.empty() ? std::vector<std::string>() : wait.kindList) {
      const std::string handed = HoldPrefix(kind) + wait.id + "-h";
      deletes.push_back(
          {{"request_delete_range",
            {{"key", EtcdClient::Encode(handed)}, {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(handed))}}}});
    }
    m_client.Call("/v3/kv/txn", {{"success", deletes}});
  } catch (const std::exception&) {
    try {
      m_lease.DeleteLater(wait.lease, {wait.key});
    } catch (const std::exception& error) {
      LOG(ERROR) << "A farm wait's key stays until this process's lease ends: " << error.what();
    }
  }
}

void FarmTable::GiveBack(const std::vector<Request>& records, const std::vector<std::string>& keys,
                         std::int64_t granted, const std::shared_ptr<LeaseState>& lease) noexcept {
  if (keys.empty() || lease->Lost()) {
    return;
  }
  try {
    nlohmann::json deletes = nlohmann::json::array();
    for (const std::string& key : keys) {
      deletes.push_back({{"request_delete_range", {{"key", EtcdClient::Encode(key)}}}});
    }
    nlohmann::json compare = nlohmann::json::array();
    nlohmann::json success = deletes;
    std::vector<std::string> served;
    bool handOff = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      handOff = PlanHandOff(records, compare, success, served);
    }
    nlohmann::json answer;
    if (handOff) {
      try {
        // Compared on what the decision read; else a plain give-back.
        answer = m_client.Call("/v3/kv/txn", {{"compare", compare}, {"success", success}, {"failure", deletes}});
      } catch (const EtcdError& error) {
        LOG(WARNING) << "A farm give-back could not hand its units on: " << error.what();
        answer = m_client.Call("/v3/kv/txn", {{"success", deletes}});
      }
    } else {
      answer = m_client.Call("/v3/kv/txn", {{"success", deletes}});
    }
    const std::int64_t deleted = EtcdClient::Number(answer["header"], "revision");
    std::lock_guard<std::mutex> hold(m_lock);
    if (handOff && answer.value("succeeded", false)) {
      auto& waiters = m_queue.waiters;
      waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                   [&](const Waiter& waiter) {
                                     return std::find(served.begin(), served.end(), waiter.key) != served.end();
                                   }),
                    waiters.end());
    }
    for (const Request& record : records) {
      // Only a view that counted the holds and was read before their
      // deletion still counts them.
      KindView& view = m_kinds[record.type];
      if (view.known && view.revision >= granted && view.revision < deleted) {
        view.used -= std::min<std::uint64_t>(view.used, record.amount);
        for (const std::string& key : keys) {
          if (key.compare(0, HoldPrefix(record.type).size(), HoldPrefix(record.type)) == 0) {
            view.givenBack.insert(key);
          }
        }
        // Bounded: a view that outlived many give-backs is read again.
        view.known = view.givenBack.size() < kGivenBackKept;
      }
    }
  } catch (const std::exception& error) {
    LOG(WARNING) << "A farm give-back is retried until etcd answers: " << error.what();
    try {
      m_lease.DeleteLater(lease, keys);
    } catch (const std::exception& again) {
      LOG(ERROR) << "A farm grant's holds stay until this process's lease ends: " << again.what();
    }
  }
}

bool FarmTable::PlanHandOff(const std::vector<Request>& records, nlohmann::json& compare, nlohmann::json& success,
                            std::vector<std::string>& served) {
  if (!m_queue.known) {
    return false;
  }
  std::set<std::string> left;
  std::int64_t told = 0;
  std::vector<FarmWatch::Joined> joined;
  if (!m_watch.LeftSince(m_queue.revision, left, told) || !m_watch.JoinedSince(m_queue.revision, joined)) {
    return false;
  }
  std::vector<Waiter> queue;
  for (const Waiter& waiter : m_queue.waiters) {
    if (left.count(waiter.key) == 0) {
      queue.push_back(waiter);
    }
  }
  for (const FarmWatch::Joined& waiter : joined) {
    const bool known = std::any_of(queue.begin(), queue.end(), [&](const Waiter& w) { return w.key == waiter.key; });
    if (!known && left.count(waiter.key) == 0) {
      queue.push_back(WaiterOf(waiter.turn, waiter.key, waiter.kinds));
    }
  }
  if (queue.empty()) {
    return false;
  }
  std::sort(queue.begin(), queue.end(), [](const Waiter& a, const Waiter& b) { return a.turn < b.turn; });
  std::map<std::string, std::uint64_t> freed;
  for (const Request& record : records) {
    freed[record.type] += record.amount;
  }
  // Every kind that a waiter asks for and this process has a view of,
  // brought up to what the watch has told.
  std::map<std::string, HandOffKind> kinds;
  for (const Waiter& waiter : queue) {
    for (const Request& request : waiter.ask) {
      const auto view = m_kinds.find(request.type);
      if (kinds.count(request.type) != 0 || view == m_kinds.end() || !view->second.known || !view->second.capacitySet) {
        continue;
      }
      HandOffKind kind;
      kind.capacity = view->second.capacity;
      kind.capacityRevision = view->second.revision;
      kind.used = view->second.used;
      if (m_watch.HeldThrough(request.type, view->second.revision, view->second.givenBack, kind.used, kind.through)) {
        kinds[request.type] = kind;
      }
    }
  }
  const std::vector<HandOffServed> chosen = ChooseServed(queue, freed, kinds);
  if (chosen.empty()) {
    return false;
  }
  std::set<std::string> compared;
  for (const HandOffServed& serve : chosen) {
    const Waiter& waiter = *serve.waiter;
    for (std::size_t i = 0; i < serve.records.size(); ++i) {
      const Request& record = serve.records[i];
      if (compared.insert(record.type).second) {
        const HandOffKind& kind = kinds.at(record.type);
        compare.push_back({{"key", EtcdClient::Encode(HoldPrefix(record.type))},
                           {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(HoldPrefix(record.type)))},
                           {"target", "MOD"},
                           {"result", "LESS"},
                           {"mod_revision", std::to_string(kind.through + 1)}});
        compare.push_back({{"key", EtcdClient::Encode(CapacityKey(record.type))},
                           {"target", "MOD"},
                           {"result", "LESS"},
                           {"mod_revision", std::to_string(kind.capacityRevision + 1)}});
      }
      if (record.amount == 0) {
        continue;
      }
      success.push_back({{"request_put",
                          {{"key", EtcdClient::Encode(HoldPrefix(record.type) + waiter.id + "-h" + std::to_string(i))},
                           {"value", EtcdClient::Encode(std::to_string(record.amount))},
                           {"lease", std::to_string(waiter.lease)}}}});
    }
    // Still in the queue, with the turn that the decision gave it.
    compare.push_back({{"key", EtcdClient::Encode(waiter.key)},
                       {"target", "CREATE"},
                       {"result", "EQUAL"},
                       {"create_revision", std::to_string(waiter.turn)}});
    success.push_back({{"request_delete_range", {{"key", EtcdClient::Encode(waiter.key)}}}});
    served.push_back(waiter.key);
  }
  return true;
}

bool FarmTable::StillHeld(const std::vector<std::string>& keys, std::int64_t revision) {
  nlohmann::json ranges = nlohmann::json::array();
  for (const std::string& key : keys) {
    ranges.push_back(Range(key, ""));
  }
  const nlohmann::json answer = m_client.Call("/v3/kv/txn", {{"success", ranges}});
  for (const nlohmann::json& response : answer["responses"]) {
    const nlohmann::json& kvs = Kvs(response);
    if (kvs.empty() || EtcdClient::Number(kvs[0], "create_revision") != revision) {
      return false;
    }
  }
  return true;
}

unsigned int FarmTable::Capacity(const std::string& kind) {
  const nlohmann::json answer = m_client.Call("/v3/kv/range", {{"key", EtcdClient::Encode(CapacityKey(kind))}});
  const auto found = answer.find("kvs");
  if (found == answer.end() || found->empty()) {
    return 0;
  }
  return static_cast<unsigned int>(std::min<std::uint64_t>(Units(EtcdClient::Decode((*found)[0].value("value", ""))),
                                                           std::numeric_limits<unsigned int>::max()));
}

void FarmTable::SetCapacity(const std::string& kind, unsigned int capacity) {
  m_client.Call("/v3/kv/put", {{"key", EtcdClient::Encode(CapacityKey(kind))},
                               {"value", EtcdClient::Encode(std::to_string(capacity))}});
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
