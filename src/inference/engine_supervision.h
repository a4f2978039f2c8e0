// Internal to src/inference.
// The engine's supervision: it looks at the engine this service started
// (and waits for it while it loads) and says what the start is to do next
// (`engine_decision`): adopt it, launch one, replace a hung one, fall back to
// the CPU, or give up for now. It also says when a restart with another
// thread count may come, and what the status reads report (declared in
// yanlan_client.h). Supervision ends and launches nothing itself; it sets a
// CPU variant aside when it finds our engine dead of it.
//
// The caller holds the engine state's start lock wherever a function says
// so; the status reads only ever try it. Nothing here throws but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>

#include "inference/engine_state.h"
#include "inference/thread_watch.h"

namespace scriv::inference {

// An engine this service started that is still running is waited for (up to
// `timeout`) and adopted once it answers: a second engine on the same port
// could never listen, and ending a slow engine to start another would keep a
// slow machine from ever loading the model. Only when our engine has exited
// does a new attempt launch one. A GPU engine that never answered is given
// 45 s from its launch (the fall-back once they have passed, or once it
// exited), whoever waited for it first. A hung engine is replaced once per
// request. Caller holds the start lock.
engine_decision wait_for_own_engine(double timeout);

// A completion lost its connection to our engine launched at `launched`
// (steady-clock ticks): launch again when it died of its CPU variant (set
// aside now); keep when another caller met the same death and has started
// the next engine, which answers; else give up. Caller holds the start lock.
engine_decision after_lost_connection(std::int64_t launched);

// Our GPU engine runs and has not answered yet. Caller holds the start lock.
bool own_gpu_engine_loading();

// A restart of our CPU engine with another thread count is in view and its
// time has come. Caller holds the start lock.
bool thread_restart_in_view();

// Once the engine calls under way have ended (new ones are held back while
// `restarting` stands), the watch's plan: no value when they do not end in
// time, the request leaves, or the watch no longer asks for a restart.
// Caller holds the start lock.
std::optional<thread_watch::plan> thread_restart_plan(double timeout);

}  // namespace scriv::inference
