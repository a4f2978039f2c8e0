// Internal to src/inference.
// Who holds the engine port: the writer's articles go only to an engine this
// product started (the one this service launched, or one the launcher's
// process record names). The holder found is remembered with its start
// time, so the socket table is read again only after a launch, a failed
// call, or once that process went away.
//
// Thread-safe (the holder is kept under the engine state's `holder_mu`);
// nothing here throws but std::bad_alloc.
#pragma once

namespace scriv::inference {

// Whatever answers on the engine port gets the writer's articles only when
// it is an engine this product started and holds the port: the one this
// service launched, or one the launcher's process record names. A program
// whose "/props" names our model path may be anyone's and is refused.
// Nobody listens any more when the engine went away since it answered:
// that is no stranger (its call fails as a refused one). Reads the socket
// table now.
enum class port_holder { ours, stranger, nobody };
port_holder engine_port_holder();

// `engine_port_holder`, without reading the socket table while the engine
// found holding the port still runs.
port_holder known_port_holder();

// The holder is looked at afresh at the next `known_port_holder`.
void forget_port_holder();

// Something answers on the engine port that is not our engine: refused,
// with a printed line and the writer's text for it. Always false.
bool refuse_stranger();

}  // namespace scriv::inference
