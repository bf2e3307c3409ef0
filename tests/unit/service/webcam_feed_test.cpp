// The page's messages as the engine's states and points, on a clock the test
// moves by hand: the contract's states, the silence rule, the flood rule and
// the One Euro filter.

#include <gazeengine/states.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bridges/webcam/one_euro.h"
#include "bridges/webcam/page_feed.h"
#include "bridges/webcam/page_message.h"

namespace gazeengine::service::webcam {
namespace {

TEST(WebcamMessage, ReadsThePagesWordsStrictly) {
  using K = PageMessage::Kind;
  struct Case {
    const char* text;
    K kind;
    double a = 0, b = 0, ad = 0, pd = 0;
  };
  const Case cases[] = {
      {"gaze 0.25 0.75", K::Gaze, 0.25, 0.75},
      {"gaze -0.1 1.3", K::Gaze, -0.1, 1.3},
      {"gaze 1e-1 5E-1", K::Gaze, 0.1, 0.5},
      {"tracked", K::Tracked},
      {"face", K::Face},
      {"noface", K::NoFace},
      {"hidden", K::Hidden},
      {"visible", K::Visible},
      {"calibrating", K::Calibrating},
      {"validation 87.5 30 2.3 0.8", K::Validation, 87.5, 30, 2.3, 0.8},
      {"validation 0 0 0 0", K::Validation},
      {"validation 87.5", K::Unknown},
      {"validation 87.5 30 2.3", K::Unknown},
      {"validation 87.5 30 -2.3 0.8", K::Unknown},
      {"validation 87.5 30 nan 0.8", K::Unknown},
      {"gaze 0.5", K::Unknown},
      {"gaze 0.5 0.5 0.5", K::Unknown},
      {"gaze  0.5 0.5", K::Unknown},
      {"gaze 0.5 0.5 ", K::Unknown},
      {"gaze nan 0.5", K::Unknown},
      {"gaze inf 0.5", K::Unknown},
      {"gaze 0x1 0.5", K::Unknown},
      {"Face", K::Unknown},
      {"face ", K::Unknown},
      {"", K::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PageMessage m = ParsePageMessage(c.text);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == K::Gaze) {
      EXPECT_EQ(m.x, c.a);
      EXPECT_EQ(m.y, c.b);
    }
    if (c.kind == K::Validation) {
      EXPECT_EQ(m.accuracy_px, c.a);
      EXPECT_EQ(m.precision_px, c.b);
      EXPECT_EQ(m.accuracy_deg, c.ad);
      EXPECT_EQ(m.precision_deg, c.pd);
    }
  }
  EXPECT_EQ(Printable("ok\x01\xff"), "ok??");
  EXPECT_EQ(Printable(std::string(100, 'a')), std::string(40, 'a') + "...");
}

// What the hub was told, as short words: "UP", "UN", "GT", "GN", "x,y".
std::vector<std::string> Told(Hub& hub) {
  std::vector<std::string> told;
  for (const Event& e : hub.Take()) {
    if (e.kind == Event::Kind::Gaze) {
      told.push_back(std::to_string(std::lround(e.x)) + "," + std::to_string(std::lround(e.y)));
    } else if (e.kind == Event::Kind::State && e.path == GZ_STATE_USER_PRESENCE) {
      told.push_back(e.value == GZ_USER_PRESENCE_PRESENT ? "UP" : "UN");
    } else if (e.kind == Event::Kind::State && e.path == GZ_STATE_GAZE_TRACKING) {
      told.push_back(e.value == GZ_GAZE_TRACKING_TRACKED ? "GT" : "GN");
    }
  }
  return told;
}

using Strings = std::vector<std::string>;

class WebcamFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(hub_.Open(&error)) << error;
  }
  // A feed whose page has passed its calibration, with what that told the
  // hub taken.
  void Calibrate(PageFeed& feed) {
    feed.Connected(t_);
    feed.Take("validation 100 30 2.6 0.8", t_);
    Told(hub_);
  }
  Hub hub_;
  Clock::time_point t_ = Clock::now();
};

constexpr double kLimitDeg = 5;
const auto kStep = kMinStateInterval + std::chrono::milliseconds(10);

TEST_F(WebcamFeed, TurnsMessagesIntoStatesAndPoints) {
  PageFeed feed(hub_, 1920, 1080, false, kLimitDeg);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
  Calibrate(feed);
  feed.Take("face", t_);
  EXPECT_EQ(Told(hub_), (Strings{"UP"}));
  feed.Take("gaze 0.5 0.25", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"GT", "960,270"}));
  // Outside the viewport: clamped to the screen's last pixel.
  feed.Take("gaze 1.7 -0.2", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"1919,0"}));
  // Between predictions: still there, and no point made up.
  feed.Take("tracked", t_ += std::chrono::milliseconds(250));
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Take("face", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"GN"}));
  feed.Take("noface", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"UN"}));
  // Words that change nothing, and one the engine does not know.
  for (const char* text : {"visible", "gaze x y"}) feed.Take(text, t_);
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Take("gaze 0 1", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "0,1079"}));
  // A hidden page's estimator has stopped: nobody there until it says more.
  feed.Take("hidden", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
  feed.Take("visible", t_ += kStep);
  feed.Take("gaze 0 0", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "0,0"}));
  feed.Gone();
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
}

TEST_F(WebcamFeed, NoGazeIsTrackedUntilACalibrationOfThisConnectionPasses) {
  PageFeed feed(hub_, 1920, 1080, false, kLimitDeg);
  Told(hub_);
  struct Step {
    const char* text;
    Strings told;
  };
  const Step steps[] = {
      // An estimator not yet calibrated points anywhere: a face, no points.
      {"gaze 0.5 0.5", {"UP"}},
      {"tracked", {}},
      {"gaze 0.1 0.1", {}},
      // A failed validation (over the limit) keeps it so.
      {"validation 941 300 24.6 7.8", {}},
      {"gaze 0.5 0.5", {}},
      // Exactly the limit passes; the next prediction is tracked.
      {"validation 190 40 5 1", {}},
      {"gaze 0.5 0.5", {"GT", "960,540"}},
      // Recalibrating: not tracked until it passes again.
      {"calibrating", {"GN"}},
      {"gaze 0.25 0.25", {}},
      {"validation 120 30 3.1 0.8", {}},
      {"tracked", {"GT"}},
      {"gaze 0.25 0.25", {"480,270"}},
      // A failed recalibration takes tracking away at once.
      {"validation 600 300 15.7 7.8", {"GN"}},
      {"gaze 0.25 0.25", {}},
  };
  feed.Connected(t_);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    feed.Take(s.text, t_ += kStep);
    EXPECT_EQ(Told(hub_), s.told);
  }
  // A page that reconnects starts uncalibrated, whatever it passed before.
  feed.Take("validation 100 30 2.6 0.8", t_ += kStep);
  feed.Gone();
  Told(hub_);
  feed.Connected(t_ += kStep);
  feed.Take("gaze 0.5 0.5", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"UP"}));
}

TEST_F(WebcamFeed, StatesThatFlapChangeAtMostOncePerInterval) {
  PageFeed feed(hub_, 1920, 1080, false, kLimitDeg);
  Calibrate(feed);
  feed.Take("gaze 0.5 0.5", t_);
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "960,540"}));
  // A page flipping its state at 10 kHz for one second.
  std::size_t changes = 0;
  const char* flips[] = {"noface", "face", "gaze 0.1 0.1", "tracked"};
  for (int i = 1; i <= 10'000; ++i) {
    const auto now = t_ + i * std::chrono::microseconds(100);
    feed.Take(flips[i % 4], now);
    feed.Tick(now);
    for (const std::string& told : Told(hub_)) {
      if (told == "UP" || told == "UN" || told == "GT" || told == "GN") ++changes;
    }
  }
  // Each change tells at most both states; at most one change per interval.
  const std::size_t intervals = std::chrono::seconds(1) / kMinStateInterval;  // 20
  EXPECT_LE(changes, 2 * (intervals + 1));
  EXPECT_GT(changes, 0u);
  // The newest state is the one that stays: the last word, "noface", is
  // told once its turn comes, and then nothing is left to tell.
  feed.Tick(t_ + std::chrono::seconds(2));
  EXPECT_FALSE(feed.NextDue());
  feed.Take("noface", t_ + std::chrono::seconds(3));
  EXPECT_EQ(Told(hub_), Strings{});
}

TEST_F(WebcamFeed, SilenceForASecondIsNobodyThere) {
  PageFeed feed(hub_, 100, 100, false, kLimitDeg);
  Calibrate(feed);
  feed.Take("gaze 0.5 0.5", t_);
  Told(hub_);
  feed.Tick(t_ + kPageSilence - std::chrono::milliseconds(1));
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Tick(t_ + kPageSilence);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
  feed.Tick(t_ + 3 * kPageSilence);  // said once
  EXPECT_EQ(Told(hub_), Strings{});
  // Any word of the page counts: a status every 250 ms keeps it there.
  // The page is still connected: silence does not undo its calibration.
  feed.Take("gaze 0.1 0.1", t_ += 3 * kPageSilence);
  for (int i = 1; i <= 8; ++i) {
    feed.Take("face", t_ + i * std::chrono::milliseconds(250));
    feed.Tick(t_ + i * std::chrono::milliseconds(250));
  }
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "10,10", "GN"}));
}

TEST_F(WebcamFeed, AFloodPublishesTheNewestPointAtMostOncePerInterval) {
  PageFeed feed(hub_, 2000, 1000, false, kLimitDeg);
  Calibrate(feed);
  feed.Take("gaze 0.0005 0", t_);
  // A thousand more within the same instant: held, each replacing the last.
  for (int i = 2; i <= 1001; ++i) feed.Take("gaze " + std::to_string(i / 2000.0) + " 0", t_);
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "1,0"}));
  EXPECT_EQ(feed.NextDue(), t_ + kMinPointInterval);
  feed.Tick(t_ + kMinPointInterval - std::chrono::microseconds(1));
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Tick(t_ + kMinPointInterval);
  EXPECT_EQ(Told(hub_), (Strings{"1001,0"}));
  EXPECT_EQ(feed.dropped(), 999u);
  EXPECT_FALSE(feed.NextDue());
  // A point held when tracking is lost is dropped, never sent after "GN".
  feed.Take("gaze 0.5 0.5", t_ + kMinPointInterval + std::chrono::milliseconds(1));
  feed.Take("face", t_ + kMinPointInterval + std::chrono::milliseconds(2));
  feed.Tick(t_ + kMinStateInterval);
  EXPECT_EQ(Told(hub_), (Strings{"GN"}));
  EXPECT_EQ(feed.dropped(), 1000u);
  // A point that comes while its "tracked" waits for the state's turn goes
  // after it, never before.
  feed.Take("gaze 0.5 0.5", t_ + kMinStateInterval + std::chrono::milliseconds(1));
  EXPECT_EQ(Told(hub_), Strings{});
  EXPECT_EQ(feed.NextDue(), t_ + 2 * kMinStateInterval);
  feed.Tick(*feed.NextDue());
  EXPECT_EQ(Told(hub_), (Strings{"GT", "1000,500"}));
}

TEST_F(WebcamFeed, SmoothsWhenAskedAndStartsAfreshAfterALoss) {
  PageFeed feed(hub_, 1000, 1000, true, kLimitDeg);
  Calibrate(feed);
  feed.Take("gaze 0.5 0.5", t_);
  feed.Take("gaze 0.6 0.5", t_ += std::chrono::milliseconds(50));
  const Strings smoothed = Told(hub_);
  ASSERT_EQ(smoothed.size(), 4u);
  EXPECT_EQ(smoothed[2], "500,500");
  EXPECT_NE(smoothed[3], "600,500");  // held back towards 500
  feed.Take("face", t_ += kStep);
  feed.Take("gaze 0.9 0.1", t_ += kStep);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "GT", "900,100"}));
}

// Samples at 20 Hz, the middle of what a webcam estimator gives.
constexpr double kDt = 0.05;

TEST(WebcamOneEuro, HoldsStillFollowsAStepAndDampsJitter) {
  const auto spread = [](const std::vector<double>& v, std::size_t from) {
    double mean = 0;
    for (std::size_t i = from; i < v.size(); ++i) mean += v[i];
    mean /= static_cast<double>(v.size() - from);
    double sum = 0;
    for (std::size_t i = from; i < v.size(); ++i) sum += (v[i] - mean) * (v[i] - mean);
    return std::sqrt(sum / static_cast<double>(v.size() - from));
  };
  OneEuroFilter constant;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(constant.Filter(700, i * kDt), 700);

  // A saccade of 800 px: reached to within 5 px in half a second (10 samples),
  // and never overshot.
  OneEuroFilter step;
  for (int i = 0; i < 20; ++i) step.Filter(100, i * kDt);
  double last = 100;
  for (int i = 20; i < 30; ++i) {
    const double out = step.Filter(900, i * kDt);
    EXPECT_GE(out, last);
    EXPECT_LE(out, 900);
    last = out;
  }
  EXPECT_GT(last, 895);

  // Jitter of +-40 px around a fixation: its spread at least halved.
  struct Jitter {
    const char* name;
    double amplitude;
  };
  for (const Jitter j : {Jitter{"small", 10}, Jitter{"webcam-like", 40}, Jitter{"large", 80}}) {
    SCOPED_TRACE(j.name);
    OneEuroFilter filter;
    std::vector<double> in, out;
    for (int i = 0; i < 200; ++i) {
      // A fixed pseudo-random sequence: the same every run.
      const double noise = j.amplitude * std::sin(i * 2.399963) * std::cos(i * 0.7071);
      in.push_back(500 + noise);
      out.push_back(filter.Filter(in.back(), i * kDt));
    }
    EXPECT_LT(spread(out, 20), spread(in, 20) / 2);
  }
  // Reset: the next value passes as it is.
  step.Reset();
  EXPECT_EQ(step.Filter(5, 100), 5);
}

}  // namespace
}  // namespace gazeengine::service::webcam
