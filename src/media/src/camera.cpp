/*
 * Keeps the newest still of a local camera by running ffmpeg again and again on a background
 * thread. Camera::open picks a device and starts the grabber, whose loop in State::run starts a
 * child, collects its output with read_run and stores it in the Slot; latest copies it from there.
 * The Slot's mutex guards the frame, and a stop token ends both the reading and the pauses when
 * the State is destroyed.
 */
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/proc/proc.h"
#include "media/video.h"

namespace video {
namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  std::mutex mu;
  std::optional<std::string> frame;
};

bool stat_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The whole standard output of one run, or nothing when the run was cut
// off (stop, time limit, output past kMaxFrame). A read error keeps what
// was read so far.
std::optional<std::string> read_run(int fd, Clock::time_point deadline, const std::stop_token& stop) {
  std::string out;
  char buf[16384];
  for (;;) {
    // Checked before each poll of at most 100 ms, so a stop or the deadline is noticed about that
    // much late at worst.
    if (stop.stop_requested() || Clock::now() >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return out;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    // Tested before appending, so out never grows past kMaxFrame; exactly 16 MiB still passes.
    if (out.size() + static_cast<std::size_t>(n) > kMaxFrame) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

struct Camera::State {
  std::string device;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::mutex wake_mu;
  std::condition_variable_any wake;
  std::jthread grabber;

  // The thread uses this State through a plain pointer, so it must be joined before the members
  // go.
  ~State() {
    if (grabber.joinable()) {
      grabber.request_stop();
      wake.notify_all();
      grabber.join();
    }
  }

  // Sleeps for `d`, or less when the camera is released.
  void nap(std::chrono::milliseconds d, const std::stop_token& stop) {
    std::unique_lock lock(wake_mu);
    // The predicate stays false, so a stray wake-up does not shorten the pause; only the time
    // limit or a stop request ends it.
    wake.wait_for(lock, stop, d, [] { return false; });
  }

  void run(const std::stop_token& stop, CameraSeams seams) {
    while (!stop.stop_requested()) {
      auto child = core::proc::start(argv(), core::proc::Pipes{.in = false, .out = true, .err = false});
      if (!child) {
        nap(seams.retry, stop);
        continue;
      }
      auto frame = read_run(child->stdout_fd(), Clock::now() + seams.run_limit, stop);
      child->kill();
      // 64 bytes are refused and 65 accepted. A run without a usable frame leaves the previous one
      // in place, so latest may return an older picture.
      if (frame && frame->size() > kMinFrame) {
        std::lock_guard lock(slot->mu);
        slot->frame = std::move(*frame);
      }
      nap(seams.pause, stop);
    }
  }

  std::vector<std::string> argv() const {
    std::vector<std::string> v{"ffmpeg"};
    auto rest = ffmpeg_argv(device);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
};

std::optional<std::string> find_device(const std::function<bool(const std::string&)>& exists) {
  for (int i = 0; i < 4; ++i) {
    std::string path = "/dev/video" + std::to_string(i);
    if (exists(path)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> ffmpeg_argv(const std::string& device) {
  return {"-loglevel", "error", "-f", "v4l2", "-i", device, "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "-"};
}

Camera::Camera(std::unique_ptr<State> s) : s_(std::move(s)) {}
Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&&) noexcept = default;
Camera::~Camera() = default;

Camera Camera::open() { return open(CameraSeams{}); }

Camera Camera::open(const CameraSeams& seams) {
  auto s = std::make_unique<State>();
  // Devices are looked up once, here; one that appears later is not picked up by this camera.
  auto dev = find_device(seams.exists ? seams.exists : stat_exists);
  if (dev) {
    s->device = *dev;
    try {
      State* st = s.get();
      // The State lives on the heap, so st stays valid when the Camera is moved. The seams are
      // copied because the caller's object may be gone while the thread runs.
      s->grabber = std::jthread([st, seams](std::stop_token stop) { st->run(stop, seams); });
    } catch (const std::system_error&) {
      // No thread to spare: a camera without frames, like one without a device.
    }
  }
  return Camera(std::move(s));
}

Camera Camera::none() { return Camera(std::make_unique<State>()); }

std::optional<std::string> Camera::latest() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->slot->mu);
  return s_->slot->frame;
}

// True once the grabber was started, even before the first frame. If the thread could not start,
// this is false although device still names the path.
bool Camera::live() const { return s_ && s_->grabber.joinable(); }

std::string Camera::device() const { return s_ ? s_->device : std::string(); }

}  // namespace video
