/*
 * Runs the camera grabber against an ffmpeg script and a made-up set of device paths, so no camera
 * is needed. The script sends whatever frame.out holds at that moment, so a test changes the
 * picture by rewriting the file. Grabbing goes on in the background, so tests wait for a frame or
 * for a number of lines in ffmpeg.runs before they judge latest().
 */
#include <gtest/gtest.h>

#include <set>

#include "media/png.h"
#include "media/video.h"
#include "standins.h"
#include "testsupport/wait.h"

namespace {

using testsupport::eventually;
using media_test::StandIns;
using namespace std::chrono_literals;

// An ffmpeg stand-in: each run appends its arguments (one line) to
// ffmpeg.runs, its pid to ffmpeg.pid and sends the file frame.out.
void add_ffmpeg(StandIns& s) {
  s.add("ffmpeg", "echo \"$*\" >> \"$D/ffmpeg.runs\"\necho $$ > \"$D/ffmpeg.pid\"\nexec cat \"$D/frame.out\"\n");
}

// The set is captured by value because the lambda outlives this call. The short pauses let several
// runs fit into one wait.
video::CameraSeams only(std::set<std::string> present) {
  video::CameraSeams seams;
  seams.exists = [present](const std::string& p) { return present.count(p) > 0; };
  seams.pause = 5ms;
  seams.retry = 20ms;
  return seams;
}

TEST(Camera, TakesTheFirstDeviceThatExists) {
  EXPECT_EQ(video::find_device([](const std::string& p) { return p == "/dev/video2"; }), "/dev/video2");
  EXPECT_EQ(video::find_device([](const std::string& p) { return p != "/dev/video0"; }), "/dev/video1");
  // A device numbered 4 is not found even when it is the only one, so the search ends before it.
  EXPECT_EQ(video::find_device([](const std::string& p) { return p == "/dev/video4"; }), std::nullopt);
}

TEST(Camera, WithoutADeviceIsNotLiveAndStartsNothing) {
  StandIns s;
  add_ffmpeg(s);
  s.write("frame.out", media::test_pattern_png());
  {
    auto cam = video::Camera::open(only({}));
    EXPECT_FALSE(cam.live());
    EXPECT_EQ(cam.device(), "");
    EXPECT_EQ(cam.latest(), std::nullopt);
  }
  EXPECT_FALSE(s.exists("ffmpeg.runs"));
}

TEST(Camera, GrabsFramesThroughFfmpegAndStopsOnRelease) {
  StandIns s;
  add_ffmpeg(s);
  const std::string png = media::test_pattern_png();
  s.write("frame.out", png);
  {
    auto cam = video::Camera::open(only({"/dev/video2"}));
    EXPECT_TRUE(cam.live());
    EXPECT_EQ(cam.device(), "/dev/video2");
    ASSERT_TRUE(eventually([&] { return cam.latest() == png; }));
    EXPECT_EQ(s.lines("ffmpeg.runs").at(0),
              "-loglevel error -f v4l2 -i /dev/video2 -frames:v 1 -f image2pipe -vcodec png -");
  }
  // Released: the grabber has ended, so no run follows.
  auto runs = s.lines("ffmpeg.runs").size();
  EXPECT_TRUE(media_test::gone(static_cast<pid_t>(std::atoi(s.read("ffmpeg.pid").c_str()))));
  EXPECT_EQ(s.lines("ffmpeg.runs").size(), runs);
}

TEST(Camera, OutputsOfSixtyFourBytesOrFewerAreNotFrames) {
  StandIns s;
  add_ffmpeg(s);
  s.write("frame.out", std::string(64, 'p'));
  auto cam = video::Camera::open(only({"/dev/video0"}));
  // A run is logged before it sends its bytes, so one line alone would not show that its output
  // had been looked at; the third run follows finished ones.
  ASSERT_TRUE(eventually([&] { return s.lines("ffmpeg.runs").size() >= 3; }));
  EXPECT_EQ(cam.latest(), std::nullopt);
  s.write("frame.out", std::string(65, 'q'));
  ASSERT_TRUE(eventually([&] { return cam.latest() == std::string(65, 'q'); }));
  // A run that yields nothing usable keeps the last frame.
  s.write("frame.out", "");
  auto before = s.lines("ffmpeg.runs").size();
  // Two more runs, since the first of them may have only started; by the second, an empty output
  // has been handled.
  ASSERT_TRUE(eventually([&] { return s.lines("ffmpeg.runs").size() >= before + 2; }));
  EXPECT_EQ(cam.latest(), std::string(65, 'q'));
}

TEST(Camera, MissingFfmpegIsRetriedUntilItAppears) {
  StandIns s;
  s.write("frame.out", std::string(100, 'r'));
  auto cam = video::Camera::open(only({"/dev/video0"}));
  // live() tells that a device was found, not that frames can be had: no ffmpeg script exists yet.
  EXPECT_TRUE(cam.live());
  EXPECT_EQ(cam.latest(), std::nullopt);
  add_ffmpeg(s);
  ASSERT_TRUE(eventually([&] { return cam.latest() == std::string(100, 'r'); }));
}

TEST(Camera, AHangingRunIsCutOffAtItsLimit) {
  StandIns s;
  s.add("ffmpeg", "echo x >> \"$D/ffmpeg.runs\"\nexec sleep 600\n");
  auto seams = only({"/dev/video0"});
  seams.run_limit = 50ms;
  auto cam = video::Camera::open(seams);
  // Each run would sleep for 600 s, so a third line appears only if the hanging ones were ended
  // after 50 ms and grabbing went on.
  ASSERT_TRUE(eventually([&] { return s.lines("ffmpeg.runs").size() >= 3; }));
  EXPECT_EQ(cam.latest(), std::nullopt);
}

}  // namespace
