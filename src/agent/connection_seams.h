// Hooks into the connection threads for the tests, defined only in builds with the tests (the
// agent's library is built with JEV_TEST_SEAMS there): they steer a thread into a path that a
// test could not otherwise reach on time. Other builds have none of them.
#pragma once

// The next StartConnection starts a new thread even if one is parked, and that start fails
// with the error err, as when the system has no thread to give.
void FailNextConnectionThread(int err);

// hook runs once, on the next parked thread whose rest runs out, between its decision to end
// and the release of its slot: a connection handed over from the hook meets the thread just as
// it expires. Null: none.
void OnNextParkExpiry(void (*hook)());

// The slots of the connection threads: made in all, parked on (a thread waits on each) and
// spare (their threads have ended). Every other slot belongs to a thread serving a connection.
struct ConnectionSlots {
  int made = 0;
  int parked = 0;
  int spare = 0;
};
ConnectionSlots ReadConnectionSlots();
