/*
 * Tests the event service: named events are registered, observers are subscribed into separate
 * BEFORE and AFTER lists, and triggering runs the BEFORE list then the AFTER list, or only one of
 * them when a timing is given. Observers are told apart by a key pointer, and all of them receive
 * the same EventArgs, so writes through pointers in it reach the caller. Interceptable wraps a
 * function so each attached event adds a layer of BEFORE and AFTER observers around the call.
 * Those observers can read the bound arguments, replace the result, or skip the call by setting a
 * return value early. gTrace records the order in which observers run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/EventService.h"
#include "kernel/QBMEvent.h"
#include "support/ScopedEnvironment.h"

using qbm::QbmError;
using qbm::kernel::ArgPolicy;
using qbm::kernel::CallContext;
using qbm::kernel::EventArgs;
using qbm::kernel::EventService;
using qbm::kernel::EventTiming;
using qbm::kernel::Interceptable;
using qbm::kernel::Observer;
using qbm::kernel::QBMEvent;

namespace {

// Observers record their name into this trace, so tests can check the order they ran in.
std::vector<std::string> gTrace;

// std::map nodes keep their addresses, so the int stored for a name has the same address every
// time. Two recorder("a") calls therefore give observers that subscribe, find and unsubscribe
// treat as the same one.
Observer recorder(const std::string& name) {
  // The name's storage is the identity: same name, same observer.
  static std::map<std::string, int> keys;
  const void* key = &keys[name];
  return Observer(key, [name](const EventArgs&) { gTrace.push_back(name); });
}

// Writes through the ArgPolicy pointer carried in the args, so the caller's policy object sees the
// change after trigger returns.
void setsExitCode(const EventArgs& args) {
  args.get<ArgPolicy*>("argPolicy")->exitCode = 3;
  gTrace.push_back("setsExitCode");
}

struct EventFixture : ::testing::Test {
  qbm::testing::ScopedEnvironment env;
  EventService& events = EventService::getInstance();
  EventFixture() { gTrace.clear(); }
};

// Returns what() of a QbmError thrown by the action, or "<no error>" if nothing is thrown; other
// exception types pass through uncaught.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const QbmError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// The named QBMEvent keys are already registered when the fixture starts. reset removes them, and
// QBMEvent::registerAll registers them again.
TEST_F(EventFixture, NamedEventsAreRegisteredWithTheirKeys) {
  for (const char* key : {"/cli/arguments/global/options/create", "/cli/arguments/commands/create",
                          "/cli/arguments/share/options/create",
                          "/cli/arguments/global/options/get", "/cli/arguments/get"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(events.isRegistered(key));
  }
  EXPECT_EQ(QBMEvent::cliArgumentsStore.key(), "/cli/arguments/get");
  events.reset();
  EXPECT_FALSE(events.isRegistered("/cli/arguments/get"));
  QBMEvent::registerAll();
  EXPECT_TRUE(events.isRegistered("/cli/arguments/get"));
}

// registerEvent and unregister return false for a name that is already registered or already gone.
// Unregistering drops the observers, so the later trigger of the re-registered "e" runs nothing.
TEST_F(EventFixture, RegisterUnregister) {
  EXPECT_TRUE(events.registerEvent("e"));
  EXPECT_FALSE(events.registerEvent("e"));
  events.subscribe("e", recorder("a"));
  EXPECT_TRUE(events.unregister("e"));
  EXPECT_FALSE(events.unregister("e"));
  EXPECT_FALSE(events.isRegistered("e"));
  // Triggering an unknown event does nothing; registering again starts with no observers.
  events.trigger("e", {});
  events.registerEvent("e");
  events.trigger("e", {});
  EXPECT_TRUE(gTrace.empty());
}

// Timing strings are matched without regard to case, and subscribing without a timing puts the
// observer in the AFTER list. Index 0 inserts at the front of the chosen list, but an observer
// already in that list is neither added again nor moved. That leaves BEFORE as before0, before1
// and AFTER as first, after1, after2.
TEST_F(EventFixture, OrderingAndPositions) {
  events.registerEvent("e");
  events.subscribe("e", recorder("after1"));
  events.subscribe("e", recorder("after2"), "after");
  events.subscribe("e", recorder("before1"), EventTiming::BEFORE);
  events.subscribe("e", recorder("first"), "After", 0);
  events.subscribe("e", recorder("after1"), EventTiming::AFTER, 0);  // already there: stays
  events.subscribe("e", recorder("before0"), "BEFORE", 0);

  events.trigger("e", {});
  EXPECT_EQ(gTrace, (std::vector<std::string>{"before0", "before1", "first", "after1", "after2"}));

  gTrace.clear();
  events.trigger("e", {}, "before");
  EXPECT_EQ(gTrace, (std::vector<std::string>{"before0", "before1"}));
  gTrace.clear();
  events.trigger("e", {}, EventTiming::AFTER);
  EXPECT_EQ(gTrace, (std::vector<std::string>{"first", "after1", "after2"}));

  // find searches the AFTER list unless a timing is given, and returns -1 when the observer is not
  // in that list or the event is unknown.
  EXPECT_EQ(events.find("e", recorder("after1")), 1);
  EXPECT_EQ(events.find("e", recorder("before1"), "BEFORE"), 1);
  EXPECT_EQ(events.find("e", recorder("before1")), -1);
  EXPECT_EQ(events.find("nope", recorder("after1")), -1);

  // An unsubscribe with a timing only looks in that list. Without a timing it removes the observer
  // from both lists, as the "both" event shows, and for an unregistered event it does nothing and
  // does not throw.
  events.unsubscribe("e", recorder("after1"), "before");  // not in that list: ignored
  EXPECT_EQ(events.find("e", recorder("after1")), 1);
  events.registerEvent("both");
  events.subscribe("both", recorder("x"), "BEFORE");
  events.subscribe("both", recorder("x"), "AFTER");
  events.unsubscribe("both", recorder("x"));
  gTrace.clear();
  events.trigger("both", {});
  EXPECT_TRUE(gTrace.empty());
  events.unsubscribe("unregistered", recorder("x"));
}

// Only BEFORE and AFTER, in any case, are valid timing strings, and a null timing is a separate
// error. Subscribing to an event that was never registered throws rather than registering it.
TEST_F(EventFixture, TimingAndRegistrationErrors) {
  events.registerEvent("e");
  EXPECT_EQ(errorOf([&] { events.subscribe("e", recorder("a"), "later"); }),
            "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'.");
  EXPECT_EQ(errorOf([&] { events.trigger("e", {}, "soon"); }),
            "Invalid timing value: 'soon'. Must be 'BEFORE' or 'AFTER'.");
  EXPECT_EQ(errorOf([&] { events.subscribe("e", recorder("a"), std::nullopt); }),
            "Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
  EXPECT_EQ(errorOf([&] { events.subscribe("missing", recorder("a")); }),
            "You must register event 'missing' first.");
}

// A plain function pointer also works as an observer. The three observers run in subscription
// order, and setsExitCode's write to policy is visible here afterwards.
TEST_F(EventFixture, ObserversShareMutableRecordsAndFailuresReachTheCaller) {
  ArgPolicy policy;
  QBMEvent::cliArgumentsStore.subscribe(recorder("first"));
  QBMEvent::cliArgumentsStore.subscribe(&setsExitCode);
  QBMEvent::cliArgumentsStore.subscribe(recorder("last"));
  QBMEvent::cliArgumentsStore.trigger({{"args", 1}, {"argPolicy", &policy}});
  EXPECT_EQ(policy.exitCode, 3);
  EXPECT_EQ(gTrace, (std::vector<std::string>{"first", "setsExitCode", "last"}));

  static int failKey;
  // failKey's address is this observer's identity. When a BEFORE observer throws, the exception
  // leaves trigger and reaches the caller.
  QBMEvent::cliArgumentsStore.subscribe(
      Observer(&failKey, [](const EventArgs&) { throw QbmError("observer failed"); }), "BEFORE");
  EXPECT_EQ(errorOf([&] {
              QBMEvent::cliArgumentsStore.trigger({{"argPolicy", &policy}});
            }),
            "observer failed");
}

namespace {

int gCalls = 0;
int add(int a, int b) {
  ++gCalls;
  return a + b;
}

// Records which event's layer ran. It looks up the argument bound to the name "a", and when that
// is 0 it sets a return value, which stops the call from running.
void shortCircuit(const EventArgs& args) {
  auto* context = args.get<CallContext*>("context");
  gTrace.push_back("before:" + context->event);
  if (std::any_cast<int>(context->bound.at("a")) == 0) context->returnValue = 100;
}

// Doubles whatever result is already set, so it relies on the wrapped call or an inner observer
// having set an int before it runs.
void doubleResult(const EventArgs& args) {
  auto* context = args.get<CallContext*>("context");
  gTrace.push_back("after:" + context->event);
  context->returnValue = std::any_cast<int>(*context->returnValue) * 2;
}

}  // namespace

// The slot binds add's parameters to the names "a" and "b" for observers. Attaching inner and then
// outer makes outer the outermost layer: its BEFORE observers run first, then inner's, then add,
// then inner's AFTER observer, so slot(2, 3) gives 5 doubled to 10.
TEST_F(EventFixture, AttachInterceptsAndDetachRebuilds) {
  Interceptable<int(int, int)> slot("add", {"a", "b"}, &add);
  EXPECT_EQ(errorOf([&] { events.attach("inner", slot); }), "Event 'inner' is not registered yet!");
  EXPECT_EQ(errorOf([&] { events.detach("inner", slot); }), "'add' is not an attached function.");

  events.registerEvent("inner");
  events.registerEvent("outer");
  events.subscribe("inner", &shortCircuit, "BEFORE");
  events.subscribe("inner", &doubleResult, "AFTER");
  events.subscribe("outer", &shortCircuit, "BEFORE");
  events.attach("inner", slot);
  events.attach("outer", slot);

  gCalls = 0;
  EXPECT_EQ(slot(2, 3), 10);  // doubled by the inner AFTER observer
  EXPECT_EQ(gCalls, 1);
  // The outermost event's BEFORE observers run first.
  EXPECT_EQ(gTrace, (std::vector<std::string>{"before:outer", "before:inner", "after:inner"}));

  // A BEFORE observer that sets the return value prevents the call.
  gCalls = 0;
  // The result is 100, not 200: the outer layer's BEFORE observer sets it, so neither add nor the
  // inner layer's doubling runs.
  EXPECT_EQ(slot(0, 3), 100);
  EXPECT_EQ(gCalls, 0);

  EXPECT_EQ(errorOf([&] { events.detach("other", slot); }),
            "Event 'other' is not attached to 'add'.");
  // With the inner layer detached, only outer remains, and it has no AFTER observer, so slot(2, 3)
  // returns add's plain 5.
  events.detach("inner", slot);
  EXPECT_EQ(slot.events(), std::vector<std::string>{"outer"});
  EXPECT_EQ(slot(2, 3), 5);
  events.detach("outer", slot);
  EXPECT_FALSE(slot.isAttached());
  gTrace.clear();
  gCalls = 0;
  EXPECT_EQ(slot(0, 3), 3);  // the bare function again
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(gTrace.empty());
  // original() calls add directly, past every layer, whether or not any events are attached.
  EXPECT_EQ(slot.original()(4, 4), 8);
}

namespace {
int gPings = 0;
void ping() { ++gPings; }
// Assigning an empty std::any still counts as a return value being set, which is what skips a void
// function that has no result to supply.
void skipCall(const EventArgs& args) {
  args.get<CallContext*>("context")->returnValue = std::any();
}
}  // namespace

// The call runs once while no observer is subscribed. After skipCall is added as a BEFORE
// observer, ping no longer runs, so the counter stays at 1.
TEST_F(EventFixture, VoidFunctionsCanBeSkipped) {
  Interceptable<void()> slot("ping", {}, &ping);
  events.registerEvent("ping");
  events.attach("ping", slot);
  gPings = 0;
  slot();
  EXPECT_EQ(gPings, 1);
  events.subscribe("ping", &skipCall, "BEFORE");
  slot();
  EXPECT_EQ(gPings, 1);
}
