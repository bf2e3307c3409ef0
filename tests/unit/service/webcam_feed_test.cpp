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
    double a = 0, b = 0;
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
      {"validation 87.5", K::Validation, 87.5},
      {"validation 0", K::Validation, 0},
      {"validation -3", K::Unknown},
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
      EXPECT_EQ(m.pixels, c.a);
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
  Hub hub_;
  Clock::time_point t_ = Clock::now();
};

TEST_F(WebcamFeed, TurnsMessagesIntoStatesAndPoints) {
  PageFeed feed(hub_, 1920, 1080, false);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
  feed.Connected(t_);
  feed.Take("face", t_);
  EXPECT_EQ(Told(hub_), (Strings{"UP"}));
  feed.Take("gaze 0.5 0.25", t_ += std::chrono::milliseconds(40));
  EXPECT_EQ(Told(hub_), (Strings{"GT", "960,270"}));
  // Outside the viewport: clamped to the screen's last pixel.
  feed.Take("gaze 1.7 -0.2", t_ += std::chrono::milliseconds(40));
  EXPECT_EQ(Told(hub_), (Strings{"1919,0"}));
  // Between predictions: still there, and no point made up.
  feed.Take("tracked", t_ += std::chrono::milliseconds(250));
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Take("face", t_ += std::chrono::milliseconds(40));
  EXPECT_EQ(Told(hub_), (Strings{"GN"}));
  feed.Take("noface", t_ += std::chrono::milliseconds(40));
  EXPECT_EQ(Told(hub_), (Strings{"UN"}));
  // Words that change nothing, and one the engine does not know.
  for (const char* text : {"validation 40", "hidden", "visible", "gaze x y"}) feed.Take(text, t_);
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Take("gaze 0 1", t_ += std::chrono::milliseconds(40));
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "0,1079"}));
  feed.Gone();
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
}

TEST_F(WebcamFeed, SilenceForASecondIsNobodyThere) {
  PageFeed feed(hub_, 100, 100, false);
  feed.Connected(t_);
  feed.Take("gaze 0.5 0.5", t_);
  Told(hub_);
  feed.Tick(t_ + kPageSilence - std::chrono::milliseconds(1));
  EXPECT_EQ(Told(hub_), Strings{});
  feed.Tick(t_ + kPageSilence);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN"}));
  feed.Tick(t_ + 3 * kPageSilence);  // said once
  EXPECT_EQ(Told(hub_), Strings{});
  // Any word of the page counts: a status every 250 ms keeps it there.
  feed.Take("gaze 0.1 0.1", t_ += 3 * kPageSilence);
  for (int i = 1; i <= 8; ++i) {
    feed.Take("face", t_ + i * std::chrono::milliseconds(250));
    feed.Tick(t_ + i * std::chrono::milliseconds(250));
  }
  EXPECT_EQ(Told(hub_), (Strings{"UP", "GT", "10,10", "GN"}));
}

TEST_F(WebcamFeed, AFloodPublishesTheNewestPointAtMostOncePerInterval) {
  PageFeed feed(hub_, 2000, 1000, false);
  feed.Connected(t_);
  feed.Take("gaze 0.0005 0", t_);
  // A thousand more within the same instant: held, each replacing the last.
  for (int i = 2; i <= 1001; ++i) feed.Take("gaze " + std::to_string(i / 2000.0) + " 0", t_);
  EXPECT_EQ(Told(hub_), (Strings{"GN", "UN", "UP", "GT", "1,0"}));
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
  feed.Tick(t_ + 5 * kMinPointInterval);
  EXPECT_EQ(Told(hub_), (Strings{"GN"}));
  EXPECT_EQ(feed.dropped(), 1000u);
}

TEST_F(WebcamFeed, SmoothsWhenAskedAndStartsAfreshAfterALoss) {
  PageFeed feed(hub_, 1000, 1000, true);
  feed.Connected(t_);
  feed.Take("gaze 0.5 0.5", t_);
  feed.Take("gaze 0.6 0.5", t_ += std::chrono::milliseconds(50));
  const Strings smoothed = Told(hub_);
  ASSERT_EQ(smoothed.size(), 6u);
  EXPECT_EQ(smoothed[4], "500,500");
  EXPECT_NE(smoothed[5], "600,500");  // held back towards 500
  feed.Take("face", t_ += std::chrono::milliseconds(50));
  feed.Take("gaze 0.9 0.1", t_ += std::chrono::milliseconds(50));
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
