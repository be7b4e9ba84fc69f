// Real sensors' answers, from logic-analyzer captures (tests/data/captures),
// replayed through the edge handler as the GPIO daemon would report them:
// at every sampling period the daemon offers (its -s option), at every phase
// of its sampling grid, under every model option that fits the sensor. The
// reader here has no daemon behind it (handle -1): only _cb and the decoder
// run, on the test's thread.

#include "QUAVID.h"
#include "QUAVID_internal.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 5>;

// One answer as the capture file gives it: the bytes and values an
// independent decoder read, and the rising edges in microseconds after the
// host released the line (the first, 0, is the release itself).
struct Answer {
    int frame;
    Bytes bytes;
    float temperature;
    float humidity;
    std::vector<uint32_t> edges_us;
};

struct CaptureFile {
    const char *name;
    std::vector<int> models; // the model options a user of this sensor may give
    size_t answers;
    size_t edges; // per answer
};

// The AM2301 sends 24 more 0 bits after its 40; its frame is the first 40.
const CaptureFile kFiles[] = {
    {"am2302-1mhz-200s.txt", {MODEL_OTHER, MODEL_AUTO}, 88, 43},
    {"am2301-1mhz.txt", {MODEL_OTHER, MODEL_AUTO}, 2, 67},
    {"dht11-1mhz.txt", {MODEL_DHT11, MODEL_AUTO}, 2, 43},
};

// The sampling periods the GPIO daemon offers; it stamps each edge with the
// first sample at or after it.
constexpr uint32_t kSamplePeriodsUs[] = {1, 2, 4, 5, 8, 10};

// Answers come this far apart, as a DHT22 asked as often as it allows; the
// first after a quiet line from this tick on.
constexpr uint32_t kAnswerSpacingUs = 2000000;
constexpr uint32_t kFirstReleaseTick = 5000000;

// The edges before the first data bit: the release, and the end of the
// sensor's low response pulse. The next edge ends its high response pulse
// and the first bit's low, so the first bit's gap starts there.
constexpr size_t kEdgesBeforeBits = 3;
constexpr size_t kFrameBits = 40;

// The windows the reader documents: from one rising edge to the next,
// 60-100 us is a 0 bit and 101-150 us a 1; any gap over 10000 us opens a
// frame, so none within an answer may be that long.
constexpr uint32_t kBit0MinUs = 60;
constexpr uint32_t kBit0MaxUs = 100;
constexpr uint32_t kBit1MinUs = 101;
constexpr uint32_t kBit1MaxUs = 150;
constexpr uint32_t kFrameGapUs = 10000;

std::string trim(const std::string &s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(trim(part));
    return parts;
}

// Parses "frame | bytes | temperature_c humidity_pct | rising edges (us)";
// a malformed line is a test failure.
std::vector<Answer> load(const std::string &name) {
    const std::string path = std::string(SOURCE_DIR) + "/tests/data/captures/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::vector<Answer> answers;
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (trim(line).empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = split(line, '|');
        Answer a{};
        std::istringstream bytes(f.size() == 4 ? f[1] : "");
        std::istringstream values(f.size() == 4 ? f[2] : "");
        unsigned byte = 0;
        size_t n = 0;
        while (n < a.bytes.size() && bytes >> std::hex >> byte && byte <= 0xFF)
            a.bytes[n++] = static_cast<uint8_t>(byte);
        if (f.size() != 4 || n != a.bytes.size() || !(values >> a.temperature >> a.humidity)) {
            ADD_FAILURE() << path << ":" << line_no << ": malformed answer";
            continue;
        }
        a.frame = std::atoi(f[0].c_str());
        for (const std::string &e : split(f[3], ','))
            a.edges_us.push_back(static_cast<uint32_t>(std::strtoul(e.c_str(), nullptr, 10)));
        answers.push_back(a);
    }
    return answers;
}

uint32_t sampled(uint32_t tick, uint32_t period_us, uint32_t phase_us) {
    const uint32_t past = (tick + period_us - phase_us) % period_us;
    return past == 0 ? tick : tick + (period_us - past);
}

// The ticks the daemon reports for answer `index` of a replay.
std::vector<uint32_t> reported_ticks(const Answer &a, size_t index, uint32_t period_us,
                                     uint32_t phase_us) {
    const uint32_t release = kFirstReleaseTick + static_cast<uint32_t>(index) * kAnswerSpacingUs;
    std::vector<uint32_t> ticks;
    for (uint32_t e : a.edges_us)
        ticks.push_back(sampled(release + e, period_us, phase_us));
    return ticks;
}

struct Delivered {
    QUAVID_reading reading;
    uint64_t frame_bits;
};

QUAVID_reader *replaying = nullptr;
std::vector<Delivered> delivered;
void collect(QUAVID_reading r) {
    delivered.push_back({r, _frame_bits(replaying)});
}

uint64_t frame_of(const Bytes &b) {
    uint64_t frame = 0;
    for (uint8_t byte : b)
        frame = frame << 8 | byte;
    return frame;
}

const char *model_name(int model) {
    return model == MODEL_DHT11   ? "MODEL_DHT11"
           : model == MODEL_OTHER ? "MODEL_OTHER"
                                  : "MODEL_AUTO";
}

void PrintTo(const CaptureFile &f, std::ostream *os) {
    *os << f.name;
}

class RealAnswers : public ::testing::TestWithParam<CaptureFile> {};

TEST_P(RealAnswers, DecodeAtEverySamplingPeriodAndPhase) {
    const CaptureFile &file = GetParam();
    const std::vector<Answer> answers = load(file.name);
    ASSERT_EQ(answers.size(), file.answers);
    for (const Answer &a : answers)
        ASSERT_EQ(a.edges_us.size(), file.edges) << "frame " << a.frame;

    for (int model : file.models) {
        for (uint32_t period : kSamplePeriodsUs) {
            for (uint32_t phase = 0; phase < period; ++phase) {
                SCOPED_TRACE(::testing::Message() << model_name(model) << ", sampled every "
                                                  << period << " us at phase " << phase);
                delivered.clear();
                QUAVID_reader *reader = QUAVID(-1, 4, model, collect);
                ASSERT_NE(reader, nullptr);
                replaying = reader;
                void *handle = _edge_handle(reader);
                // Whatever the reader assumed of the line before: a quiet
                // line and three 1 us edges leave no frame open.
                for (uint32_t tick : {1000000u, 1000001u, 1000002u, 1000003u})
                    _cb(-1, 4, 1, tick, handle);
                for (size_t i = 0; i < answers.size(); ++i)
                    for (uint32_t tick : reported_ticks(answers[i], i, period, phase))
                        _cb(-1, 4, 1, tick, handle);
                QUAVID_cancel(reader);
                replaying = nullptr;

                // One failure per replay, with its first misread answer.
                size_t wrong = 0;
                std::ostringstream first;
                for (size_t k = 0; k < answers.size(); ++k) {
                    const Answer &a = answers[k];
                    if (k >= delivered.size()) {
                        if (wrong++ == 0)
                            first << "frame " << a.frame << ": no reading";
                        continue;
                    }
                    const QUAVID_reading &r = delivered[k].reading;
                    if (delivered[k].frame_bits == frame_of(a.bytes) && r.status == READ_OK &&
                        r.temperature == a.temperature && r.humidity == a.humidity)
                        continue;
                    if (wrong++ == 0)
                        first << "frame " << a.frame << ": bits " << std::hex
                              << delivered[k].frame_bits << std::dec << ", status " << r.status
                              << ", " << r.temperature << " C, " << r.humidity << " %";
                }
                EXPECT_EQ(delivered.size(), answers.size());
                EXPECT_EQ(wrong, 0u) << "misread; the first: " << first.str();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, RealAnswers, ::testing::ValuesIn(kFiles), [](const auto &info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
});

// The same answers as the kernel's GPIO character device reports rising
// edges, stamped at their times, to the chip path's decoder: after edge
// detection came on at each of these delays after the release (missing the
// release and the response's edges, as a board may), so that the frame is
// found from its end.
constexpr uint32_t kArmingDelaysUs[] = {0, 1, 50, 100, 200};
constexpr uint64_t kChipReleaseNs = 7000000000;

TEST_P(RealAnswers, ChipPathReadsRisingEdges) {
    const CaptureFile &file = GetParam();
    const std::vector<Answer> answers = load(file.name);
    ASSERT_EQ(answers.size(), file.answers);
    for (uint32_t arming : kArmingDelaysUs) {
        for (const Answer &a : answers) {
            SCOPED_TRACE(::testing::Message()
                         << "frame " << a.frame << ", edges detected from " << arming << " us");
            std::vector<FrameEdge> events;
            for (uint32_t us : a.edges_us)
                if (us >= arming)
                    events.push_back({kChipReleaseNs + us * 1000ull, true,
                                      static_cast<uint32_t>(100 + events.size())});
            const FrameFromEdges f = frame_from_rising_edges(events.data(), events.size(),
                                                             kChipReleaseNs, FRAME_GUARDED);
            ASSERT_TRUE(f.found);
            EXPECT_EQ(f.bits, frame_of(a.bytes));
            EXPECT_EQ(f.answer_ns,
                      kChipReleaseNs + a.edges_us[kEdgesBeforeBits - 1 + kFrameBits] * 1000ull);
            for (int model : file.models) {
                const FrameValues v = frame_decode(f.bits, model);
                EXPECT_EQ(v.status, READ_OK) << model_name(model);
                EXPECT_EQ(v.temperature, a.temperature) << model_name(model);
                EXPECT_EQ(v.humidity, a.humidity) << model_name(model);
            }
        }
    }
}

// How close the real gaps, as the daemon reports them, come to the bounds of
// the windows that read them, at each sampling period: printed as a table
// for the documentation's advice on the daemon's -s option.
struct Spread {
    uint32_t min = std::numeric_limits<uint32_t>::max();
    uint32_t max = 0;
    void add(uint32_t gap) {
        min = std::min(min, gap);
        max = std::max(max, gap);
    }
    int margin(uint32_t low, uint32_t high) const {
        return std::min(static_cast<int>(min) - static_cast<int>(low),
                        static_cast<int>(high) - static_cast<int>(max));
    }
};

TEST(RealAnswers, MarginsToTheBitWindows) {
    std::vector<Answer> all;
    for (const CaptureFile &file : kFiles) {
        const std::vector<Answer> answers = load(file.name);
        all.insert(all.end(), answers.begin(), answers.end());
    }
    ASSERT_FALSE(all.empty());

    std::printf("period | 0 bits (us)    | 1 bits (us)    | response edges | margins: 0 / 1 / "
                "10000\n");
    for (uint32_t period : kSamplePeriodsUs) {
        Spread zeros, ones, response;
        for (uint32_t phase = 0; phase < period; ++phase) {
            for (size_t i = 0; i < all.size(); ++i) {
                const std::vector<uint32_t> t = reported_ticks(all[i], i, period, phase);
                const uint64_t frame = frame_of(all[i].bytes);
                for (size_t e = 1; e < kEdgesBeforeBits; ++e)
                    response.add(t[e] - t[e - 1]);
                for (size_t bit = 0; bit < kFrameBits; ++bit) {
                    const size_t e = kEdgesBeforeBits + bit;
                    const bool one = (frame >> (kFrameBits - 1 - bit)) & 1;
                    (one ? ones : zeros).add(t[e] - t[e - 1]);
                }
            }
        }
        const int zero_margin = zeros.margin(kBit0MinUs, kBit0MaxUs);
        const int one_margin = ones.margin(kBit1MinUs, kBit1MaxUs);
        const int response_margin = static_cast<int>(kFrameGapUs) - static_cast<int>(response.max);
        std::printf("%4u us | %3u-%3u (60-100) | %3u-%3u (101-150) | %3u-%3u | %d / %d / %d\n",
                    period, zeros.min, zeros.max, ones.min, ones.max, response.min, response.max,
                    zero_margin, one_margin, response_margin);
        EXPECT_GE(zero_margin, 0) << "0 bits at " << period << " us";
        EXPECT_GE(one_margin, 0) << "1 bits at " << period << " us";
        EXPECT_GT(response_margin, 0) << "response edges at " << period << " us";
    }
}

} // namespace
