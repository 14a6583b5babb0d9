// audio::AudioPlane: the media end of a call. It captures the microphone
// and plays the far side's audio as raw PCM (16 kHz, signed 16-bit
// little-endian, mono, 640-byte frames of 20 ms) through outside programs:
// two `pw-cat` on PipeWire, else `arecord` and `aplay` on ALSA, else no
// device at all and the synthetic tone of transport::tone_chunk.
//
// A plane is used by one thread at a time (its owner, or under the lock of
// App.audio); its capture reader thread shares only the bounded queue.
// Releasing the plane stops both programs and joins the reader.
//
// The ring tone (`ring_once`) plays only through `pw-cat`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/proc/proc.h"
#include "transport/call.h"

namespace audio {

enum class AudioBackend { PipeWire, Alsa, Synthetic };

// Captured chunks kept before the oldest is dropped (160 ms of audio).
inline constexpr std::size_t kQueueChunks = 8;

// How device programs are started; tests put a failing starter here.
using Starter = std::function<core::Result<core::proc::Child>(const std::vector<std::string>&, core::proc::Pipes)>;

// The seams of the back-end choice. The defaults read the process
// environment and start programs from PATH.
struct PlaneSeams {
  Starter start;                               // default core::proc::start
  std::function<bool()> pipewire_usable;       // default audio::pipewire_usable
  std::function<const char*(const char*)> env; // default std::getenv
};

class AudioPlane final : public transport::CallMedia {
 public:
  // Picks the back end: TOVU_ZEDAZUR_NO_AUDIO exactly "1" gives the
  // synthetic plane; else PipeWire when XDG_RUNTIME_DIR is set and pw-cat
  // answers; else ALSA; else synthetic. Never fails.
  static AudioPlane open();
  static AudioPlane open(const PlaneSeams& seams);
  // No device, no process: tone frames out, nothing played.
  static AudioPlane synthetic();
  // A running plane, or nothing when either program could not start.
  static std::optional<AudioPlane> open_pw(const Starter& start = {});
  static std::optional<AudioPlane> open_alsa(const Starter& start = {});

  AudioPlane(AudioPlane&&) noexcept;
  AudioPlane& operator=(AudioPlane&&) noexcept;
  ~AudioPlane() override;

  AudioBackend backend() const { return backend_; }
  // The media line of answers and call logs.
  std::string note() const;
  // The oldest captured chunk padded with zeros to 640 bytes, else the
  // tone frame for `seq`.
  transport::Bytes frame(std::uint64_t seq) override;
  // Writes the first min(size, 640) bytes to the player; errors ignored.
  void play(transport::ByteView pcm) override;
  // Chunks the capture reader has taken from the device so far.
  std::uint64_t captured_total() const;

 private:
  struct Devices;
  AudioPlane(AudioBackend b, std::unique_ptr<Devices> d);
  static std::optional<AudioPlane> open_pair(AudioBackend b, const std::vector<std::string>& rec,
                                             const std::vector<std::string>& play, const Starter& start);
  AudioBackend backend_ = AudioBackend::Synthetic;
  std::unique_ptr<Devices> dev_;
};

// The argument vectors of the device programs, exactly as they are run.
std::vector<std::string> pw_record_argv();
std::vector<std::string> pw_playback_argv();
std::vector<std::string> arecord_argv();
std::vector<std::string> aplay_argv();

// XDG_RUNTIME_DIR is set (any value) and `pw-cat --version` could be
// started and waited for; its status does not matter.
bool pipewire_usable();

// One ring: 523 Hz for 0.18 s, 0.06 s silence, 659 Hz for 0.2 s, 0.1 s
// silence, each step faded in and out over 240 samples; 17 280 bytes.
std::vector<std::uint8_t> ring_samples();
inline constexpr std::size_t kRingBytes = 17280;

// Plays one ring through pw-cat when PipeWire is usable and waits for the
// player to exit; silent otherwise. Never fails.
void ring_once();

}  // namespace audio
