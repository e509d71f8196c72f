/*
 * Implements contexts as immutable State records linked to their parents, with cancellation held
 * apart in a Node that value contexts share with their nearest cancellable ancestor. A cancellable
 * child of a live parent node registers a callback there, so ending the parent runs down the tree,
 * while ending the child only removes that callback. A node ends once, through Node::Cancel,
 * called by a CancelFunc, by the parent's callback, by the timer thread, or by a poll that notices
 * a passed deadline first. Callbacks run with the node's mutex released, so they may use the same
 * context.
 */
#include "platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vexmor {
namespace context {

// The cancellation state shared by a cancellable context and the value contexts below it.
struct Node {
  std::mutex mu;
  std::condition_variable ended;                       // notified once, when err is set
  std::condition_variable callback_done;               // notified after each callback ran
  Error err;                                           // empty while alive; set once
  std::optional<Context::Clock::time_point> deadline;  // earliest of own and ancestors'
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;  // callback being run by Cancel, 0 when none
  std::thread::id running_thread;
  // Holds the parent node alive. When this node is destroyed it also unregisters, so abandoned
  // children do not pile up in a long-lived parent.
  CancelRegistration parent_registration;

  void Cancel(const Error& cause);
  Error CurrentErr();
  bool Unregister(uint64_t id);
};

// Never changed once a Context holds it, so lookups walk the chain without a lock. Cancellable
// contexts leave key null, which matches no real key's address.
struct State {
  std::shared_ptr<const State> parent;  // for value lookups
  std::shared_ptr<Node> node;           // nearest cancellation node, null in a background chain
  const void* key = nullptr;
  std::type_index type = typeid(void);
  std::shared_ptr<const void> value;
};

}  // namespace context

struct ContextAccess {
  static const std::shared_ptr<const context::State>& StateOf(const Context& ctx) { return ctx.state_; }
  static Context Make(std::shared_ptr<const context::State> state) { return Context(std::move(state)); }
  static std::shared_ptr<context::Node> NodeOf(const Context& ctx) { return ctx.state_ ? ctx.state_->node : nullptr; }
};

namespace context {
namespace {

// One thread ends contexts whose deadline passed, so cancellation callbacks (which abort network
// calls) fire on time even when nobody polls Err().
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Arm(const std::shared_ptr<Node>& node, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    // The thread starts with the first deadline. It blocks on mu_ in Run until this call has added
    // its entry.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    pending_.emplace(when, node);
    wake_.notify_one();
  }

 private:
  void Run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        wake_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      auto first = pending_.begin();
      if (first->first > Context::Clock::now()) {
        auto when = first->first;
        // Wakes early only when a deadline before `when` arrives or a stop is requested; the loop
        // then picks the first entry again.
        wake_.wait_until(lock, stop, when, [&] { return pending_.empty() || pending_.begin()->first < when; });
        continue;
      }
      // Taken out before unlocking, because Arm may change the map meanwhile. Cancel must run
      // without mu_: a callback that creates a context with a deadline would otherwise deadlock in
      // Arm.
      std::weak_ptr<Node> node = first->second;
      pending_.erase(first);
      lock.unlock();
      if (auto n = node.lock()) n->Cancel(DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Node>> pending_;
  std::jthread thread_;  // declared last: stopped and joined before the members it uses go
};

std::pair<Context, CancelFunc> NewCancellable(const Context& parent,
                                              std::optional<Context::Clock::time_point> deadline) {
  auto node = std::make_shared<Node>();
  auto parent_node = ContextAccess::NodeOf(parent);
  node->deadline = deadline;
  if (parent_node) {
    std::lock_guard lock(parent_node->mu);
    if (parent_node->deadline && (!node->deadline || *parent_node->deadline < *node->deadline)) {
      node->deadline = parent_node->deadline;
    }
  }
  auto state = std::make_shared<State>();
  state->parent = ContextAccess::StateOf(parent);
  state->node = node;
  if (parent_node) {
    // The parent's callback holds the child weakly, as the child already owns the parent node
    // through its registration; two strong references would form a cycle.
    std::weak_ptr<Node> weak = node;
    Node* raw_parent = parent_node.get();  // alive while it runs its callbacks
    node->parent_registration = parent.OnCancel([weak, raw_parent] {
      if (auto child = weak.lock()) {
        Error err;
        {
          std::lock_guard lock(raw_parent->mu);
          err = raw_parent->err;
        }
        child->Cancel(err);
      }
    });
  }
  // When the parent's deadline is earlier, its end reaches this node through the callback, so no
  // timer entry is needed. With 1h on the parent and 2h here, nothing is armed.
  if (deadline && node->deadline == deadline) DeadlineTimer::Get().Arm(node, *deadline);
  return {ContextAccess::Make(std::move(state)), CancelFunc(node)};
}

}  // namespace

void Node::Cancel(const Error& cause) {
  {
    std::lock_guard lock(mu);
    // The first cause wins; a later Cancel returns without touching err or the callbacks.
    if (err) return;
    err = cause;
  }
  ended.notify_all();
  // If another thread is running the parent's callback for this node, this waits for it; that
  // callback's own Cancel returns at once because err is set. Called from within that callback, it
  // does not wait.
  parent_registration.Stop();
  // Callbacks are taken one at a time so that one unregistered while another runs never runs.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto first = callbacks.begin();
      // Recorded under the same lock as the removal, so Unregister finds the callback either in
      // the map or marked as running, never in between.
      running_id = first->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(mu);
      running_id = 0;
    }
    callback_done.notify_all();
  }
}

Error Node::CurrentErr() {
  {
    std::lock_guard lock(mu);
    if (err || !deadline || Context::Clock::now() < *deadline) return err;
  }
  // The deadline passed before the timer got here, so the polling thread ends the context and runs
  // its callbacks. err is read again because another thread may have set Canceled first.
  Cancel(DeadlineExceeded);
  std::lock_guard lock(mu);
  return err;
}

bool Node::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return true;
  // A callback that stops its own registration would wait for itself forever, so the running
  // thread skips the wait.
  if (running_thread != std::this_thread::get_id()) {
    callback_done.wait(lock, [&] { return running_id != id; });
  }
  return false;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return NewCancellable(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return NewCancellable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return NewCancellable(parent, Context::Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key, std::type_index type,
                        std::shared_ptr<const void> value) {
  auto state = std::make_shared<State>();
  state->parent = ContextAccess::StateOf(parent);
  // Shares the parent's node, so a value context ends exactly when its parent does and has the
  // same deadline.
  state->node = ContextAccess::NodeOf(parent);
  state->key = key;
  state->type = type;
  state->value = std::move(value);
  return ContextAccess::Make(std::move(state));
}

}  // namespace context

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The registration held so far must be removed first, or its callback would stay registered
    // with nothing left to stop it.
    Stop();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (!node_) return false;
  bool removed = node_->Unregister(id_);
  node_.reset();
  return removed;
}

void CancelFunc::operator()() const {
  if (node_) node_->Cancel(context::Canceled);
}

Error Context::Err() const {
  auto node = ContextAccess::NodeOf(*this);
  return node ? node->CurrentErr() : Error{};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto node = ContextAccess::NodeOf(*this);
  if (!node) return std::nullopt;
  std::lock_guard lock(node->mu);
  return node->deadline;
}

const void* Context::FindValue(const void* key, std::type_index type) const {
  for (const context::State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->type == type) return s->value.get();
  }
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  auto node = ContextAccess::NodeOf(*this);
  if (!node) return {};
  {
    // Checking err and adding the callback under one lock means Cancel either finds the callback
    // in the map or has already set err, in which case it runs below.
    std::lock_guard lock(node->mu);
    if (!node->err) {
      uint64_t id = node->next_id++;
      node->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(node, id);
    }
  }
  // Runs unlocked because fn may lock this node; the callback made in NewCancellable does so to
  // read the parent's err.
  fn();
  return {};
}

void Context::Wait() const {
  // A false result means only that the slice of 24 hours ran out, so the wait starts again; on a
  // background context this never returns.
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

bool Context::WaitUntil(Clock::time_point until) const {
  auto node = ContextAccess::NodeOf(*this);
  if (!node) {
    std::this_thread::sleep_until(until);
    return false;
  }
  if (node->CurrentErr()) return true;
  auto limit = until;
  {
    std::unique_lock lock(node->mu);
    // Waking at the deadline lets the CurrentErr call below end the context without the timer's
    // help: with a deadline in 20ms and `until` in 5s, the wait lasts about 20ms. That call comes
    // after the lock is released, since it takes mu itself.
    if (node->deadline && *node->deadline < limit) limit = *node->deadline;
    node->ended.wait_until(lock, limit, [&] { return static_cast<bool>(node->err); });
  }
  return static_cast<bool>(node->CurrentErr());
}

}  // namespace vexmor
