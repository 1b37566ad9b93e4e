/*
 * Feeds two kinds of server-sent event streams: one for application-wide broadcasts and one per
 * job log. Each stream is an event source that the server wakes, pulls text from within a budget
 * and closes. Broadcasts are queued in a channel per client, while a job stream reads its log
 * subscription, backlog first. The client list is held by shared state that clients refer to
 * weakly, so either side may go away first.
 */
#include "app/server/event_streams.h"

#include <algorithm>
#include <vector>

#include "app/server/request_binder.h"
#include "base/async/channel.h"

namespace wf::server {

using Message = std::shared_ptr<const std::string>;

struct EventHub::State {
  mutable std::mutex Mu;
  std::vector<Channel<Message>> Clients;  // guarded by Mu
};

namespace {

class GlobalClient : public IEventSource {
 public:
  GlobalClient(std::weak_ptr<EventHub::State> hub, Channel<Message> channel)
      : hub_(std::move(hub)), channel_(std::move(channel)) {}
  // An answer dropped before it was sent still leaves the list.
  ~GlobalClient() override { Close(); }

  void Start(std::function<void()> wake) override { channel_.SetWaker(std::move(wake)); }

  bool Pull(std::string& out, size_t budget) override {
    // The budget is tested before each message, so the last one may run past it; a message is not
    // split.
    while (out.size() < budget) {
      auto message = channel_.TryRead();
      if (!message) break;
      out += **message;
    }
    // False ends the stream, and that happens only once the channel is completed and its queue is
    // drained.
    return !channel_.IsCompleted() || channel_.Count() > 0;
  }

  size_t Waiting() const override { return channel_.Count(); }

  void Close() override {
    // The waker goes first so that completing the channel no longer calls into the connection. The
    // hub may already be gone, hence the lock() test.
    channel_.SetWaker({});
    channel_.Complete();
    if (auto hub = hub_.lock()) {
      std::lock_guard lock(hub->Mu);
      std::erase(hub->Clients, channel_);
    }
  }

 private:
  std::weak_ptr<EventHub::State> hub_;
  Channel<Message> channel_;
};

class JobClient : public IEventSource {
 public:
  explicit JobClient(std::unique_ptr<JobLogSubscription> subscription)
      : subscription_(std::move(subscription)) {}

  void Start(std::function<void()> wake) override {
    subscription_->SetWaker(wake);
    wake();  // the backlog is ready now
  }

  bool Pull(std::string& out, size_t budget) override {
    if (!subscription_) return false;
    while (out.size() < budget) {
      // A zero wait makes this a poll. TimedOut means nothing is ready yet and the stream stays
      // open; any other status without an item ends it.
      auto result = subscription_->NextFor(std::chrono::steady_clock::duration::zero());
      if (result.Status != ChannelReadStatus::Item) {
        return result.Status == ChannelReadStatus::TimedOut;
      }
      AppendJobEventMessage(out, **result.Value);
    }
    return true;
  }

  size_t Waiting() const override { return subscription_ ? subscription_->LiveWaiting() : 0; }

  void Close() override {
    if (!subscription_) return;
    subscription_->SetWaker({});
    subscription_.reset();  // unregisters from the log
  }

 private:
  std::unique_ptr<JobLogSubscription> subscription_;
};

}  // namespace

EventHub::EventHub() : state_(std::make_shared<State>()) {}

Response EventHub::OpenStream() {
  Channel<Message> channel;
  {
    // The list and the client hold the same channel. Being listed before the answer is returned,
    // the client misses no broadcast sent while its stream is still starting.
    std::lock_guard lock(state_->Mu);
    state_->Clients.push_back(channel);
  }
  Response r;
  r.Stream = std::make_shared<GlobalClient>(state_, std::move(channel));
  return r;
}

void EventHub::Broadcast(std::string_view name, std::string_view data) {
  std::string text;
  // The fixed parts take 7 + 7 + 2 = 16 characters. Neither `name` nor `data` may contain a line
  // break, as that would end its field early.
  text.reserve(name.size() + data.size() + 16);
  text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  // One immutable text is shared by the whole client list instead of being copied for each.
  const auto message = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(state_->Mu);
  for (const auto& client : state_->Clients)
    client.TryWrite(message);
}

size_t EventHub::ClientCount() const {
  std::lock_guard lock(state_->Mu);
  return state_->Clients.size();
}

void EventHub::SetSkillsSignature(std::string signature) {
  std::lock_guard lock(signatureMu_);
  signature_ = std::move(signature);
}

bool EventHub::SkillsMaybeChanged(const std::string& current) {
  {
    // Comparing and storing under one lock lets a single caller announce a change: if two arrive
    // with the same new signature, the second gets false. The lock is released before Broadcast
    // takes the other mutex.
    std::lock_guard lock(signatureMu_);
    if (current == signature_) return false;
    signature_ = current;
  }
  Broadcast("skills-changed", "{}");
  return true;
}

void AppendJobEventMessage(std::string& out, const SessionEvent& event) {
  // The sequence number is sent as the event id, which a browser returns in Last-Event-ID when it
  // reconnects.
  out.append("id: ").append(std::to_string(event.Seq)).append("\nevent: ev\ndata: ");
  // Marks where this event's data begins, so the trimming below cannot eat into text already in
  // `out`.
  const size_t start = out.size();
  AppendEventLine(out, event);
  // The log line ends with CR LF; an event's data is one line.
  while (out.size() > start && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  out.append("\n\n");
}

Response JobEventStream(const Request& request, const JobLogLookup& lookup) {
  RequestBinder bind(request);
  const auto from = bind.Int64("from");
  bind.Check();
  int64_t start = from.value_or(0);
  if (const auto header = request.Header("Last-Event-ID")) {
    // A reconnecting browser repeats the old `from` in its address, so the larger value wins:
    // from=5 with a last id of 9 starts at 9. A header that is not a number is ignored.
    if (const auto last = RequestBinder::ParseInt64(*header)) start = std::max(start, *last);
  }
  const auto id = request.Route("id");
  auto subscription = id ? lookup(std::string(*id), start) : nullptr;
  if (!subscription) return Response::Empty(404);
  Response r;
  r.Stream = std::make_shared<JobClient>(std::move(subscription));
  return r;
}

void AddEventStreamRoutes(Router& router, EventHub& hub, JobLogLookup lookup) {
  // Both only register a client or subscribe, and never wait: run on the connection's thread.
  router.Get(
      "/api/events", [&hub](Request&) { return hub.OpenStream(); }, HandlerKind::Quick);
  router.Get(
      "/api/jobs/{id}/events",
      [lookup = std::move(lookup)](Request& request) { return JobEventStream(request, lookup); },
      HandlerKind::Quick);
}

}  // namespace wf::server
