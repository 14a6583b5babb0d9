/*
 * Checks how an audio backend is chosen, what its programs are given, how frames are queued and
 * what the ring sounds like, with shell scripts in place of the device programs. A test that opens
 * a plane first makes a StandIns and puts the scripts in it, then opens the plane and reads back
 * the files the scripts leave. The scripts run as separate processes, so their results are awaited
 * with eventually(). The plane is declared after the StandIns, so it is released before the folder
 * and PATH entry go.
 */
#include "media/audio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "standins.h"
#include "transport/tone.h"
#include "testsupport/wait.h"

namespace {

using audio::AudioBackend;
using audio::AudioPlane;
using media_test::EnvVar;
using testsupport::eventually;
using media_test::StandIns;

// Joins two bytes, low one first. They are widened to int, and the cast brings values from 0x8000
// up back to negative: ff ff gives 65535, then -1.
std::int16_t sample(const transport::Bytes& b, std::size_t i) {
  return static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += a + "\n";
  return s;
}

// pw-cat, arecord and aplay stand-ins: each run writes its arguments one a
// line to {name}{mode}.args and its pid to {name}{mode}.pid; recorders
// send the file capture.pcm and stay open, players append what they get to
// {name}.pcm.
void add_device_tools(StandIns& s, const std::string& version_exit = "0") {
  // The long-running branches end in exec, which keeps the shell's pid, so the number in the .pid
  // file is that of the sleep or cat itself and can be given to gone().
  s.add("pw-cat",
        "mode=$1\n"
        "printf '%s\\n' \"$@\" > \"$D/pw-cat$mode.args\"\n"
        "echo $$ > \"$D/pw-cat$mode.pid\"\n"
        "case $mode in\n"
        "  --version) echo 'pw-cat 1.0.0'; exit " + version_exit + ";;\n"
        "  --record) cat \"$D/capture.pcm\" 2>/dev/null; exec sleep 600;;\n"
        "  --playback) exec cat >> \"$D/pw-cat.pcm\";;\n"
        "esac\n");
  s.add("arecord",
        "printf '%s\\n' \"$@\" > \"$D/arecord.args\"\necho $$ > \"$D/arecord.pid\"\n"
        "cat \"$D/capture.pcm\" 2>/dev/null; exec sleep 600\n");
  s.add("aplay",
        "printf '%s\\n' \"$@\" > \"$D/aplay.args\"\necho $$ > \"$D/aplay.pid\"\n"
        "exec cat >> \"$D/aplay.pcm\"\n");
}

// A missing or empty file gives 0, and gone(0) is true because /proc/0/stat does not exist, so
// wait for the pid file before relying on this.
pid_t pid_in(const StandIns& s, const std::string& name) {
  return static_cast<pid_t>(std::atoi(s.read(name).c_str()));
}

// 640 bytes are 320 samples, or 20 ms. The expected values fit a sine of amplitude 8000 with the
// fraction cut off: sample 2 is about 2709.9 and becomes 2709, so rounding instead would fail
// here.
TEST(ToneChunk, IsOneFixed440HzFrame) {
  auto a = transport::tone_chunk(0);
  auto b = transport::tone_chunk(7);
  ASSERT_EQ(a.size(), 640u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(sample(a, 0), 0);
  EXPECT_EQ(sample(a, 1), 1375);
  EXPECT_EQ(sample(a, 2), 2709);
}

TEST(AudioPlane, NoAudioOnlyForExactlyOne) {
  StandIns s;
  add_device_tools(s);
  // Set for all cases, so that the other variable alone decides. "01" and "true" show that its
  // value is compared as text and not read as a number or a boolean.
  EnvVar xdg("XDG_RUNTIME_DIR", s.dir().c_str());
  struct Case {
    const char* value;
    AudioBackend want;
  } cases[] = {{"1", AudioBackend::Synthetic}, {"true", AudioBackend::PipeWire}, {"yes", AudioBackend::PipeWire},
               {"01", AudioBackend::PipeWire}, {nullptr, AudioBackend::PipeWire}};
  for (const auto& c : cases) {
    EnvVar na("TOVU_ZEDAZUR_NO_AUDIO", c.value);
    AudioPlane p = AudioPlane::open();
    EXPECT_EQ(p.backend(), c.want) << (c.value ? c.value : "(unset)");
  }
  EnvVar na("TOVU_ZEDAZUR_NO_AUDIO", "1");
  EXPECT_EQ(AudioPlane::open().note(), "media: synthetic tone frames (no capture/playback device)");
}

TEST(AudioPlane, PipeWireGetsItsExactArguments) {
  StandIns s;
  add_device_tools(s, "3");  // a failing --version still counts
  EnvVar na("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  // Set but empty still leads to PipeWire; in the ALSA test below it is the absence of the
  // variable that rules it out.
  EnvVar xdg("XDG_RUNTIME_DIR", "");
  {
    AudioPlane p = AudioPlane::open();
    ASSERT_EQ(p.backend(), AudioBackend::PipeWire);
    EXPECT_EQ(p.note(), "media: real device \xE2\x80\x94 capture and playback through pw-cat (PipeWire)");
    // Each script writes its .args file before its .pid file, so once the pid files exist the
    // arguments can be compared.
    ASSERT_TRUE(eventually([&] { return s.exists("pw-cat--record.pid") && s.exists("pw-cat--playback.pid"); }));
    EXPECT_EQ(s.read("pw-cat--record.args"), "--record\n--format\ns16\n--rate\n16000\n--channels\n1\n--raw\n-\n");
    EXPECT_EQ(s.read("pw-cat--playback.args"), "--playback\n--format\ns16\n--rate\n16000\n--channels\n1\n--raw\n-\n");
    EXPECT_EQ(s.read("pw-cat--version.args"), "--version\n");
    EXPECT_FALSE(s.exists("arecord.args"));
  }
  // Released: both programs are stopped.
  EXPECT_TRUE(media_test::gone(pid_in(s, "pw-cat--record.pid")));
  EXPECT_TRUE(media_test::gone(pid_in(s, "pw-cat--playback.pid")));
}

TEST(AudioPlane, WithoutRuntimeDirAlsaRunsAndPwCatIsNotTried) {
  StandIns s;
  add_device_tools(s);
  EnvVar na("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  EnvVar xdg("XDG_RUNTIME_DIR", nullptr);
  AudioPlane p = AudioPlane::open();
  ASSERT_EQ(p.backend(), AudioBackend::Alsa);
  EXPECT_EQ(p.note(), "media: real device \xE2\x80\x94 capture and playback through arecord/aplay (ALSA)");
  ASSERT_TRUE(eventually([&] { return s.exists("arecord.pid") && s.exists("aplay.pid"); }));
  const std::string alsa = "-q\n-f\nS16_LE\n-r\n16000\n-c\n1\n-t\nraw\n";
  EXPECT_EQ(s.read("arecord.args"), alsa);
  EXPECT_EQ(s.read("aplay.args"), alsa);
  // Not even the --version probe ran, so the missing variable settles the choice before pw-cat is
  // started.
  EXPECT_FALSE(s.exists("pw-cat--version.args"));
}

TEST(AudioPlane, NoDeviceProgramsGiveTheSyntheticPlane) {
  StandIns s(false);  // nothing on PATH
  EnvVar na("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  // Given a value so that the missing programs, and not a missing runtime folder, lead to the
  // synthetic plane.
  EnvVar xdg("XDG_RUNTIME_DIR", "/run/user/0");
  AudioPlane p = AudioPlane::open();
  EXPECT_EQ(p.backend(), AudioBackend::Synthetic);
  EXPECT_EQ(p.frame(3), transport::tone_chunk(3));
  p.play(transport::tone_chunk(1));  // nothing to play into
}

TEST(AudioPlane, PlayerThatCannotStartStopsTheRecorderAndFallsToAlsa) {
  StandIns s;
  add_device_tools(s);
  std::vector<std::string> started;
  pid_t recorder = -1;
  audio::PlaneSeams seams;
  // Names other than XDG_RUNTIME_DIR read as unset through this seam, whatever the environment of
  // the test run holds.
  seams.env = [](const char* n) -> const char* {
    return std::strcmp(n, "XDG_RUNTIME_DIR") == 0 ? "/run/user/0" : nullptr;
  };
  seams.pipewire_usable = [] { return true; };
  // Logs every start, lets only the pw-cat player fail and really starts the rest. The pid is kept
  // for pw-cat alone, so the later arecord and aplay starts do not overwrite it.
  seams.start = [&](const std::vector<std::string>& argv, core::proc::Pipes pipes) -> core::Result<core::proc::Child> {
    started.push_back(argv[0] + " " + argv[1]);
    if (argv[0] == "pw-cat" && argv[1] == "--playback") return core::fail("cannot start pw-cat: no such file.");
    auto c = core::proc::start(argv, pipes);
    if (c && argv[0] == "pw-cat") recorder = c->pid();
    return c;
  };
  AudioPlane p = AudioPlane::open(seams);
  EXPECT_EQ(p.backend(), AudioBackend::Alsa);
  EXPECT_EQ(join(started), "pw-cat --record\npw-cat --playback\narecord -q\naplay -q\n");
  // gone(-1) would be true as well, so this makes sure a recorder was started before its end is
  // checked.
  ASSERT_GT(recorder, 0);
  EXPECT_TRUE(media_test::gone(recorder));
}

TEST(AudioPlane, FramesComeFromTheNewestEightChunks) {
  StandIns s;
  add_device_tools(s);
  std::string pcm;
  // Ten chunks of 640 bytes, filled with 'a' to 'j'. The queue holds eight, so 'c' to 'j' remain.
  for (int i = 0; i < 10; ++i) pcm += std::string(640, static_cast<char>('a' + i));
  s.write("capture.pcm", pcm);
  auto p = AudioPlane::open_alsa();
  ASSERT_TRUE(p);
  // The total counts dropped chunks too. Taking a frame before all ten have arrived could return
  // 'a' or 'b'.
  ASSERT_TRUE(eventually([&] { return p->captured_total() == 10; }));
  auto f = p->frame(1);
  EXPECT_EQ(std::string(f.begin(), f.end()), std::string(640, 'c'));  // a and b were dropped
  // Takes the seven chunks 'd' to 'j', which leaves the next call the tone.
  for (int i = 0; i < 7; ++i) p->frame(2);
  EXPECT_EQ(p->frame(9), transport::tone_chunk(9));  // queue empty again
}

TEST(AudioPlane, ShortChunkIsPaddedWithZeros) {
  StandIns s;
  add_device_tools(s);
  s.write("capture.pcm", std::string(100, 'x'));
  auto p = AudioPlane::open_alsa();
  ASSERT_TRUE(p);
  // The recorder sends 100 bytes and then keeps its output open, so a chunk is counted although
  // neither 640 bytes nor an end of file has arrived.
  ASSERT_TRUE(eventually([&] { return p->captured_total() == 1; }));
  auto f = p->frame(1);
  EXPECT_EQ(std::string(f.begin(), f.end()), std::string(100, 'x') + std::string(540, '\0'));
}

TEST(AudioPlane, PlayWritesAtMostOneFrame) {
  StandIns s;
  add_device_tools(s);
  auto p = AudioPlane::open_alsa();
  ASSERT_TRUE(p);
  std::string big(1000, 'z');
  p->play(core::crypto::as_bytes(big));
  ASSERT_TRUE(eventually([&] { return s.read("aplay.pcm").size() == 640; }));
  // The 360 bytes beyond the first frame were discarded, not queued, and a short frame is written
  // without padding: 640 + 3 = 643.
  p->play(core::crypto::as_bytes(std::string_view("abc")));
  ASSERT_TRUE(eventually([&] { return s.read("aplay.pcm").size() == 643; }));
  EXPECT_EQ(s.read("aplay.pcm"), std::string(640, 'z') + "abc");
}

TEST(AudioPlane, PlayToAPlayerThatExitedIsIgnored) {
  StandIns s;
  s.add("arecord", "exec sleep 600");
  s.add("aplay", "exit 0");
  auto p = AudioPlane::open_alsa();
  ASSERT_TRUE(p);
  // Repeated so that writes are likely to come after the player's exit. An unhandled SIGPIPE would
  // end the whole test program, so reaching the last line is the result.
  for (int i = 0; i < 20; ++i) p->play(transport::tone_chunk(1));  // no SIGPIPE, no hang
  SUCCEED();
}

TEST(Ring, OneRingIsFourFadedSteps) {
  auto r = audio::ring_samples();
  ASSERT_EQ(r.size(), audio::kRingBytes);
  auto at = [&](std::size_t i) { return static_cast<std::int16_t>(r[2 * i] | (r[2 * i + 1] << 8)); };
  struct Step {
    std::size_t from, n;
    // The starts are running sums of the lengths, 2880 + 960 = 3840 and 3840 + 3200 = 7040; the
    // end, 8640 samples, makes 17280 bytes.
    bool silent;
  } steps[] = {{0, 2880, false}, {2880, 960, true}, {3840, 3200, false}, {7040, 1600, true}};
  for (const auto& st : steps) {
    EXPECT_LE(std::abs(at(st.from)), 30);
    // The fade does not quite reach zero at the end: the last factor is 1/240, so the sample can
    // be as large as 6000 / 240 = 25.
    EXPECT_LE(std::abs(at(st.from + st.n - 1)), 30);
    int peak = 0;
    for (std::size_t i = st.from; i < st.from + st.n; ++i) peak = std::max(peak, std::abs(int(at(i))));
    if (st.silent)
      EXPECT_EQ(peak, 0);
    else
      EXPECT_GE(peak, 5990);
  }
}

TEST(Ring, PlaysThroughPwCatOnly) {
  StandIns s;
  add_device_tools(s);
  {
    EnvVar xdg("XDG_RUNTIME_DIR", nullptr);
    audio::ring_once();
    EXPECT_FALSE(s.exists("pw-cat.pcm"));
  }
  EnvVar xdg("XDG_RUNTIME_DIR", s.dir().c_str());
  audio::ring_once();
  // Read without eventually(), which holds only as long as ring_once() returns after the player
  // has taken all bytes and ended.
  EXPECT_EQ(s.read("pw-cat.pcm").size(), audio::kRingBytes);
  audio::ring_once();
  EXPECT_EQ(s.read("pw-cat.pcm").size(), 2 * audio::kRingBytes);
  auto want = audio::ring_samples();
  EXPECT_EQ(s.read("pw-cat.pcm").substr(0, audio::kRingBytes), std::string(want.begin(), want.end()));
  EXPECT_EQ(s.read("pw-cat--playback.args"), "--playback\n--format\ns16\n--rate\n16000\n--channels\n1\n--raw\n-\n");
}

}  // namespace
