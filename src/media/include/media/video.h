// video::Camera: still frames of the local camera for video calls. A
// grabber thread runs `ffmpeg` over and over, each run writing exactly one
// PNG frame of a V4L2 device to a pipe, and the camera keeps the newest
// one. Callers copy it whenever they like and never wait for the device.
//
// A camera may be used from several threads; releasing it stops the
// grabber (an ffmpeg run in progress is cut off) and joins its thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace video {

// Outputs of this many bytes or fewer are not frames.
inline constexpr std::size_t kMinFrame = 64;
// A larger output is not one camera still; the run is dropped.
inline constexpr std::size_t kMaxFrame = 16u << 20;

struct CameraSeams {
  // Whether a device path exists (following links); default stat(2).
  std::function<bool(const std::string&)> exists;
  std::chrono::milliseconds pause{300};    // between runs
  std::chrono::milliseconds retry{5000};   // after ffmpeg could not start
  std::chrono::milliseconds run_limit{10000};  // one ffmpeg run at most
};

// The first of /dev/video0 .. /dev/video3 that exists.
std::optional<std::string> find_device(const std::function<bool(const std::string&)>& exists);

// The thirteen arguments after "ffmpeg" that grab one PNG from `device`.
std::vector<std::string> ffmpeg_argv(const std::string& device);

class Camera {
 public:
  // Never fails: without a device the camera is not live and has no frame.
  static Camera open();
  static Camera open(const CameraSeams& seams);
  // A camera that never has a frame, whatever devices exist.
  static Camera none();

  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;
  ~Camera();

  // A copy of the newest frame (PNG bytes), or nothing yet.
  std::optional<std::string> latest() const;
  bool live() const;
  // The device in use, or "" when none.
  std::string device() const;

 private:
  struct State;
  explicit Camera(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace video
