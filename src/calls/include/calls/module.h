// The calls module: its state (the live call the pages follow, the called
// side's audio plane and camera, the callers whose calls may reach the
// real devices unanswered, the ring thread, the outgoing call's thread),
// its routes and its place in start-up. It takes the "call-*" operations
// of every peer channel through the messaging module's hook.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "calls/call_ui.h"
#include "calls/incoming.h"
#include "calls/session.h"
#include "media/audio.h"
#include "media/video.h"
#include "shell/locked.h"
#include "shell/module.h"

namespace calls {

struct State {
  // The live call: the outgoing call's log and frame, the ringing and the
  // running incoming call.
  shell::Locked<CallUi> call;
  // The called side's media while an incoming call runs; none at start.
  shell::Locked<std::optional<audio::AudioPlane>> audio;
  shell::Locked<std::optional<video::Camera>> camera;
  // The --allow keys: an agent-accepted call opens the real microphone
  // and camera only for these callers. Fixed once the module is added.
  std::vector<core::crypto::Key32> allowed;
  RingPacing ring_pacing;
  // What an outgoing call uses of messaging and of the relay client. A
  // later module (the relay client) fills in its hooks while the state is
  // added, before anything is served; fixed afterwards.
  SessionDeps session;

  // Starts the ring thread, stopping one that may still be winding down.
  void start_ring(std::weak_ptr<shell::App> app);
  void stop_ring();
  // Runs one outgoing call on the call thread, after the previous one has
  // been joined; false when no thread could be started.
  bool start_call(std::function<void(std::stop_token)> job);
  // Asks a running call to end and joins it.
  void stop_call();
  ~State() {
    stop_call();
    stop_ring();
  }

 private:
  void ring_loop(std::stop_token stop, std::weak_ptr<shell::App> app);
  std::mutex ring_mu_;
  std::jthread ring_;
  std::mutex call_mu_;
  std::jthread call_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
};

// The session hooks this program uses: messaging's key-pin check and
// send, its relay client's presence question; calls go out through the
// transport, directly or inside a relay circuit.
SessionDeps messaging_session();

// The calls module's state in this App; null when calls are not built in.
State* find(shell::App& app);

shell::Module module();

}  // namespace calls
