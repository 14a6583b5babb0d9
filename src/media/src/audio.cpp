/*
 * Runs the sound devices of a call through two child programs. The open functions try PipeWire,
 * then ALSA, and open_pair starts the recorder, its reader thread and the player for either.
 * Captured sound goes from the recorder's pipe through capture_reader into the bounded Queue,
 * where frame takes it out; play writes straight to the player's stdin. A plane without Devices,
 * synthetic or moved from, answers frame with tones and ignores play.
 */
#include "media/audio.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "transport/secured.h"
#include "transport/tone.h"

namespace audio {
namespace {

using transport::Bytes;
using transport::ByteView;
using transport::kAudioFrameLen;
using namespace std::chrono_literals;

// mu guards both fields, which the reader thread writes and the plane's methods use. total also
// counts chunks that were dropped before frame could take them.
struct Queue {
  std::mutex mu;
  std::deque<Bytes> chunks;
  std::uint64_t total = 0;
};

// Reads the capture program's output in pieces of up to one frame and
// keeps the newest kQueueChunks of them; ends at end of input, on a read
// error, or when the plane stops it.
void capture_reader(int fd, std::shared_ptr<Queue> queue, std::shared_ptr<std::atomic<bool>> stop) {
  std::uint8_t buf[kAudioFrameLen];
  while (!stop->load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at stop again even while the recorder sends nothing.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(queue->mu);
    // A pipe may deliver less than a frame; the short piece stays a chunk of its own, and frame
    // pads it instead of joining it to the next.
    queue->chunks.emplace_back(buf, buf + n);
    ++queue->total;
    while (queue->chunks.size() > kQueueChunks) queue->chunks.pop_front();
  }
  ::close(fd);
}

core::Result<core::proc::Child> default_start(const std::vector<std::string>& argv, core::proc::Pipes pipes) {
  return core::proc::start(argv, pipes);
}

std::vector<std::string> with(std::string program, const std::vector<std::string>& rest) {
  std::vector<std::string> v{std::move(program)};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// 16000 samples of 2 bytes a second make 640 bytes in 20 ms, so format, rate and channels must
// change together with kAudioFrameLen, here and in kAlsaStream.
const std::vector<std::string> kPwStream = {"--format", "s16", "--rate", "16000", "--channels", "1", "--raw", "-"};
const std::vector<std::string> kAlsaStream = {"-q", "-f", "S16_LE", "-r", "16000", "-c", "1", "-t", "raw"};

bool xdg_runtime_set(const std::function<const char*(const char*)>& env) {
  const char* v = env("XDG_RUNTIME_DIR");
  // A value that fails the UTF-8 check counts as not set.
  return v && transport::check_utf8(core::crypto::as_bytes(v)).ok();
}

}  // namespace

struct AudioPlane::Devices {
  core::proc::Child capture;
  core::proc::Child player;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread reader;

  // Killing the recorder and setting stop both come before the join, because the reader ends only
  // at end of input, on an error or when it sees stop. Joining first could wait for as long as the
  // recorder runs.
  ~Devices() {
    player.close_stdin();
    player.kill();
    capture.kill();
    stop->store(true);
    if (reader.joinable()) reader.join();
  }
};

std::vector<std::string> pw_record_argv() { return with("pw-cat", with("--record", kPwStream)); }
std::vector<std::string> pw_playback_argv() { return with("pw-cat", with("--playback", kPwStream)); }
std::vector<std::string> arecord_argv() { return with("arecord", kAlsaStream); }
std::vector<std::string> aplay_argv() { return with("aplay", kAlsaStream); }

bool pipewire_usable() {
  if (!xdg_runtime_set(std::getenv)) return false;
  return core::proc::run({"pw-cat", "--version"}, "", 5s).ok();
}

AudioPlane::AudioPlane(AudioBackend b, std::unique_ptr<Devices> d) : backend_(b), dev_(std::move(d)) {}
AudioPlane::AudioPlane(AudioPlane&&) noexcept = default;
// Assigning over a running plane releases the Devices it held, so the call waits for that reader
// to be joined.
AudioPlane& AudioPlane::operator=(AudioPlane&&) noexcept = default;
AudioPlane::~AudioPlane() = default;

AudioPlane AudioPlane::synthetic() { return AudioPlane(AudioBackend::Synthetic, nullptr); }

// Each early return drops dev, whose destructor undoes the steps done so far. The reader starts
// before the player, so chunks may already be queued when the plane is returned.
std::optional<AudioPlane> AudioPlane::open_pair(AudioBackend b, const std::vector<std::string>& rec,
                                                const std::vector<std::string>& play, const Starter& start) {
  // An empty start selects default_start; binding the result to a const reference keeps the
  // temporary alive to the end of the function.
  const Starter& go = start ? start : Starter(default_start);
  auto dev = std::make_unique<Devices>();
  auto capture = go(rec, core::proc::Pipes{.in = false, .out = true, .err = false});
  if (!capture) return std::nullopt;
  dev->capture = std::move(*capture);
  // The reader owns a copy of the pipe, so the plane may close its own at
  // any time without pulling the descriptor from under a read.
  int fd = ::dup(dev->capture.stdout_fd());
  if (fd < 0) return std::nullopt;
  try {
    dev->reader = std::thread(capture_reader, fd, dev->queue, dev->stop);
  } catch (const std::system_error&) {
    ::close(fd);
    // No reader took over the duplicate descriptor, so it had to be closed here.
    return std::nullopt;
  }
  auto player = go(play, core::proc::Pipes{.in = true, .out = false, .err = false});
  if (!player) return std::nullopt;  // dev's release stops the recorder
  dev->player = std::move(*player);
  return AudioPlane(b, std::move(dev));
}

std::optional<AudioPlane> AudioPlane::open_pw(const Starter& start) {
  return open_pair(AudioBackend::PipeWire, pw_record_argv(), pw_playback_argv(), start);
}

std::optional<AudioPlane> AudioPlane::open_alsa(const Starter& start) {
  return open_pair(AudioBackend::Alsa, arecord_argv(), aplay_argv(), start);
}

AudioPlane AudioPlane::open() { return open(PlaneSeams{}); }

AudioPlane AudioPlane::open(const PlaneSeams& seams) {
  auto env = seams.env ? seams.env : std::function<const char*(const char*)>(std::getenv);
  const char* no_audio = env("TOVU_ZEDAZUR_NO_AUDIO");
  if (no_audio && std::strcmp(no_audio, "1") == 0) return synthetic();
  // A given pipewire_usable seam is asked only after the XDG_RUNTIME_DIR test on env. Without that
  // seam the real check runs, and it reads the process environment even when seams.env is set.
  bool pw = seams.pipewire_usable ? (xdg_runtime_set(env) && seams.pipewire_usable()) : pipewire_usable();
  if (pw) {
    // When either pw-cat cannot be started, control falls through to ALSA.
    if (auto p = open_pw(seams.start)) return std::move(*p);
  }
  if (auto p = open_alsa(seams.start)) return std::move(*p);
  return synthetic();
}

std::string AudioPlane::note() const {
  switch (backend_) {
    case AudioBackend::PipeWire:
      return "media: real device \xE2\x80\x94 capture and playback through pw-cat (PipeWire)";
    case AudioBackend::Alsa:
      return "media: real device \xE2\x80\x94 capture and playback through arecord/aplay (ALSA)";
    case AudioBackend::Synthetic:
      break;
  }
  return "media: synthetic tone frames (no capture/playback device)";
}

Bytes AudioPlane::frame(std::uint64_t seq) {
  if (dev_) {
    std::unique_lock lock(dev_->queue->mu);
    if (!dev_->queue->chunks.empty()) {
      Bytes chunk = std::move(dev_->queue->chunks.front());
      dev_->queue->chunks.pop_front();
      lock.unlock();
      // A 320-byte chunk gets 320 zero bytes: 10 ms of sound, then 10 ms of silence. The lock is
      // already released, so the reader need not wait for this.
      chunk.resize(kAudioFrameLen, 0);
      return chunk;
    }
  }
  // Reached on a real device too, whenever the queue is empty, so the caller gets a frame at once
  // instead of waiting for the recorder.
  return transport::tone_chunk(seq);
}

std::uint64_t AudioPlane::captured_total() const {
  if (!dev_) return 0;
  std::lock_guard lock(dev_->queue->mu);
  return dev_->queue->total;
}

void AudioPlane::play(ByteView pcm) {
  if (!dev_) return;
  // Of 1000 bytes the first 640 are written and the other 360 are dropped, not kept for the next
  // call.
  std::size_t n = std::min(pcm.size(), kAudioFrameLen);
  // A player that stopped reading costs one bounded wait, never the call.
  (void)core::proc::write_to_child(dev_->player.stdin_fd(),
                                   std::string_view(reinterpret_cast<const char*>(pcm.data()), n), 500ms);
}

}  // namespace audio
