// The benchmark workloads against the independent Python reference (also under
// a comma-decimal locale), the six-decimal fixed notation, and the
// power-supply check over fixture trees.
#include "bench_workloads.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "support/comma_locale.hpp"
#include "support/python_reference.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// ---- workloads against the reference --------------------------------------------------------

class WorkloadReference : public ::testing::Test {
protected:
    // Runs once for the whole suite, so its tests share two Python runs. A failed assertion
    // returns from here at once and leaves the pointers not yet set at null.
    static void SetUpTestSuite() {
        scratch_ = new test::ScratchDir();
        const fs::path hashes = *scratch_ / "hashes.json";
        ASSERT_EQ(test::run_python_reference("bench_ref.py", {"hashes", hashes.string()}), 0);
        reference_ = new nlohmann::json(nlohmann::json::parse(test::read_file(hashes)));
        const fs::path text = *scratch_ / "indicators.txt";
        ASSERT_EQ(test::run_python_reference("bench_ref.py", {"indicators-text", text.string()}), 0);
        indicators_text_ = new std::string(test::read_file(text));
    }
    // Deleting a null pointer does nothing, so this also works after a setup that stopped halfway.
    static void TearDownTestSuite() {
        delete indicators_text_;
        delete reference_;
        delete scratch_;
    }

    // Looking up with at() throws for an id the reference did not write, where the plain index
    // operator could not report it as a clear error.
    static std::string expected(std::string_view id) { return reference_->at(std::string(id)).get<std::string>(); }

    static void check_all_workloads() {
        // Null here means that the setup stopped early; the assertion ends this helper before
        // expected() would dereference the pointer.
        ASSERT_NE(reference_, nullptr);
        EXPECT_EQ(bench_indicators(), expected(bench_id_indicators));
        EXPECT_EQ(bench_signal_hash(), expected(bench_id_signal_hash));
        EXPECT_EQ(bench_canonical_json(), expected(bench_id_canonical_json));
    }

    static inline test::ScratchDir* scratch_ = nullptr;
    static inline nlohmann::json* reference_ = nullptr;
    static inline std::string* indicators_text_ = nullptr;
};

TEST_F(WorkloadReference, HashesMatchTheReference) { check_all_workloads(); }

TEST_F(WorkloadReference, HashesMatchTheReferenceUnderACommaDecimalLocale) {
    test::CommaLocale locale;
    ASSERT_TRUE(locale.active()) << "no comma-decimal locale: " << locale.reason();
    // Confirms that the C library really uses the comma now. Otherwise the hashes would match
    // without the locale having been exercised. The reference values were made during suite setup,
    // before the switch.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    check_all_workloads();
}

// The sampled text line by line, so that a difference names the first
// sample that went wrong.
TEST_F(WorkloadReference, IndicatorSamplesMatchTheReference) {
    const std::string text = bench_indicators_text();
    // Each semicolon closes one piece: "1;2;" gives "1" and "2" and leaves start at 4, the text's
    // size. Anything after the last semicolon would not be returned, which is why the check on
    // start follows the loop.
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == ';') {
                out.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        }
        EXPECT_EQ(start, s.size()) << "the text ends with a semicolon";
        return out;
    };
    const auto mine = split(text);
    const auto theirs = split(*indicators_text_);
    // Both sizes are asserted first so that the loop can index the two lists together.
    ASSERT_EQ(mine.size(), 4123u);
    ASSERT_EQ(theirs.size(), 4123u);
    for (std::size_t k = 0; k < mine.size(); ++k) {
        // Samples are 97 steps apart and k counts from 0, so sample 0 is step 97 and the last one,
        // 4122, is step 399,931. The assertion stops at the first difference.
        ASSERT_EQ(mine[k], theirs[k]) << "sample " << k << " (step " << (k + 1) * 97 << ")";
    }
    EXPECT_EQ(text.find_first_of(" \n\te"), std::string::npos) << "no blanks, no exponents";
}

TEST(CanonicalJsonWorkload, ObjectsAreWrittenAsTheReferenceWritesThem) {
    // Pins the exact bytes: keys in alphabetical order at both levels, no blanks, and 1.0 keeping
    // its decimal while the integer 0 has none. Any of these would change the workload's hash.
    EXPECT_EQ(bench_canonical_json_object(0),
              R"({"flags":["a","b",0],"i":0,"levels":{"be":0.6,"sl":1.0,"tp":[1.5,2.5]},"market":"BTC-PERP","style":"swing"})");
    test::ScratchDir scratch;
    // The count of 30 passed here has to agree with the final check on i.
    ASSERT_EQ(test::run_python_reference("bench_ref.py", {"canonical-json", "30", (scratch / "objects.txt").string()}),
              0);
    std::istringstream lines(test::read_file(scratch / "objects.txt"));
    std::string line;
    std::uint64_t i = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(bench_canonical_json_object(i), line) << "object " << i;
        ++i;
    }
    EXPECT_EQ(i, 30u);
}

// ---- fixed notation ---------------------------------------------------------------------------

TEST(Fixed6, KnownValues) {
    struct Case {
        double value;
        const char* text;
    };
    // The sign stays even when all digits round to zero, as for -0.0 and -1e-9. Large values are
    // written out in full, so 1e21 has 22 digits before the point and no exponent.
    const Case cases[] = {
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {1.0, "1.000000"},
        {-2.5, "-2.500000"},
        {100.0, "100.000000"},
        // Exact binary ties at the seventh decimal go to the even digit.
        {0.0078125, "0.007812"},   // 1/128
        {0.0234375, "0.023438"},   // 3/128
        {-0.0078125, "-0.007812"},
        {1.0000005, "1.000001"},   // just above the tie in binary
        {5e-7, "0.000000"},        // just below 0.0000005 in binary
        {-1e-9, "-0.000000"},
        {0.1, "0.100000"},
        {1e21, "1000000000000000000000.000000"},
        {123456789.123456789, "123456789.123457"},
    };
    // The hexadecimal form shows the exact double on failure; a short decimal would hide which
    // side of a tie it lies on.
    for (const Case& c : cases) EXPECT_EQ(fixed6(c.value), c.text) << std::hexfloat << c.value;
}

// Random doubles over the whole finite range, exact ties and their
// neighbours: every text equals Python's '%.6f'.
TEST(Fixed6, MatchesTheReferenceOnManyDoubles) {
    std::vector<double> values;
    std::mt19937_64 rng(20240611);
    for (int k = 0; k < 4000; ++k) {
        // Magnitudes where six decimals matter most: 1e-8 .. 1e18.
        const int exponent = static_cast<int>(rng() % 90) - 27;
        // The top 53 random bits scaled by 2^-53 give a fraction from 0 to 1, and adding 0.5 moves
        // it to between 0.5 and 1.5. With exponents from -27 to 62 the values run from 2^-28 to
        // about 1.5 * 2^62.
        const double mantissa = std::ldexp(static_cast<double>(rng() >> 11), -53) + 0.5;
        const double v = std::ldexp(mantissa, exponent);
        values.push_back(rng() & 1 ? -v : v);
    }
    for (int k = 0; k < 500; ++k) {
        // Random bit patterns reach exponents across the whole range. Infinities and NaNs are
        // skipped, so the number of values is not a round one and later checks use values.size().
        double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) values.push_back(v);
    }
    // Only odd k give ties: 1/128 is 0.0078125, seven decimals ending in 5, while 2/128 is
    // 0.015625 and needs no rounding.
    for (int k = 1; k < 2000; k += 2) {
        const double tie = static_cast<double>(k) / 128.0;  // exact, a tie at the seventh decimal
        values.push_back(tie);
        // The nearest doubles on either side of the tie must round towards their own side, not to
        // the even digit.
        values.push_back(std::nextafter(tie, 0.0));
        values.push_back(std::nextafter(tie, 1e9));
        values.push_back(-tie);
    }
    values.push_back(std::numeric_limits<double>::max());
    values.push_back(-std::numeric_limits<double>::max());
    values.push_back(std::numeric_limits<double>::denorm_min());

    test::ScratchDir scratch;
    {
        std::ofstream in(scratch / "in.txt");
        for (double v : values) {
            char hex[17];
            const auto bits = std::bit_cast<std::uint64_t>(v);
            // Writes the bit pattern with the highest four bits first: i = 0 shifts by 60 and i =
            // 15 by 0, so 1.0 becomes 3ff0000000000000. Passing bits keeps decimal parsing out of
            // the comparison.
            for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(bits >> (60 - 4 * i)) & 0xf];
            hex[16] = '\0';
            in << hex << '\n';
        }
    }
    ASSERT_EQ(test::run_python_reference("bench_ref.py", {"fixed6", (scratch / "in.txt").string(),
                                                           (scratch / "out.txt").string()}),
              0);
    std::istringstream lines(test::read_file(scratch / "out.txt"));
    std::string line;
    std::size_t i = 0;
    int failures = 0;
    // Reading ends after ten mismatches to keep the output short; the count after the loop can
    // then fall short as well.
    while (std::getline(lines, line) && failures < 10) {
        ASSERT_LT(i, values.size());
        if (fixed6(values[i]) != line) {
            ++failures;
            ADD_FAILURE() << std::hexfloat << values[i] << ": " << fixed6(values[i]) << " vs " << line;
        }
        ++i;
    }
    EXPECT_EQ(i, values.size());
}

// ---- power supply -------------------------------------------------------------------------------

class PowerSupply : public ::testing::Test {
protected:
    void supply(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
        const fs::path dir = scratch_ / "sys" / name;
        fs::create_directories(dir);
        // Each temporary stream is closed at the end of its statement, so the content is in the
        // file before the check reads it.
        for (const auto& [file, content] : files) std::ofstream(dir / file) << content;
    }
    // The fixture does not create this folder; it appears with the first supply() call or when a
    // test creates it.
    fs::path root() const { return scratch_ / "sys"; }
    // The order in which a directory is listed is not fixed, so tests about order hand over the
    // entries themselves.
    std::optional<bool> in_order(std::vector<std::string> entries) const {
        return power_supply_answer(root(), entries);
    }

    test::ScratchDir scratch_;
};

TEST_F(PowerSupply, MainsOnlineAnswersNoWhateverTheBatterySays) {
    supply("AC", {{"type", "Mains\n"}, {"online", "1\n"}});
    supply("BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}});
    EXPECT_EQ(on_battery(root()), false);
    EXPECT_EQ(in_order({"AC", "BAT0"}), false);
    // With the battery listed last the answer is still no: mains that are online win from either
    // position.
    EXPECT_EQ(in_order({"BAT0", "AC"}), false);
}

TEST_F(PowerSupply, LaptopOnMainsWithACharger) {
    // These values have no trailing newline, unlike those in the test above; both forms must be
    // understood.
    supply("ADP1", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT1", {{"type", "Battery"}, {"status", "Charging"}});
    EXPECT_EQ(on_battery(root()), false);
}

TEST_F(PowerSupply, MainsOfflineAndBatteryDischargingAnswersYes) {
    // Mains that are offline do not settle the answer, so it is left to the battery.
    supply("AC", {{"type", "Mains\n"}, {"online", "0\n"}});
    supply("BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}});
    EXPECT_EQ(on_battery(root()), true);
}

TEST_F(PowerSupply, BatteriesOnlyTheLastListedOneDecides) {
    supply("BAT0", {{"type", "Battery"}, {"status", "Full"}});
    supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}});
    // The later entry replaces the earlier answer: Full gives no, then Discharging gives yes. In
    // the reverse order the result is no.
    EXPECT_EQ(in_order({"BAT0", "BAT1"}), true);
    EXPECT_EQ(in_order({"BAT1", "BAT0"}), false);
}

TEST_F(PowerSupply, BatteryStatusesOtherThanDischarging) {
    // Only the exact word Discharging counts, capital letter included; the lowercase form and an
    // empty status both answer no.
    for (const char* status : {"Charging", "Full", "Not charging", "Unknown", "discharging", ""}) {
        fs::remove_all(root());
        supply("BAT0", {{"type", "Battery"}, {"status", status}});
        EXPECT_EQ(on_battery(root()), false) << status;
    }
    fs::remove_all(root());
    // A battery without a readable status still counts as a battery, so the answer is no and not
    // nullopt.
    supply("BAT0", {{"type", "Battery"}});  // no status file
    EXPECT_EQ(on_battery(root()), false);
}

TEST_F(PowerSupply, NoAnswerWithoutBatteryOrOnlineMains) {
    EXPECT_EQ(on_battery(scratch_ / "missing"), std::nullopt) << "missing folder";
    fs::create_directories(root());
    EXPECT_EQ(on_battery(root()), std::nullopt) << "empty folder";
    // None of the three entries may decide: the first is neither mains nor battery although it is
    // discharging, the second is mains but offline, and the third has no type.
    supply("hidpp_battery_0", {{"type", "USB"}, {"status", "Discharging"}});
    supply("ucsi-source-psy", {{"type", "Mains"}, {"online", "0"}});
    supply("weird", {{"status", "Discharging"}});  // no type file
    EXPECT_EQ(on_battery(root()), std::nullopt);
}

// The kernel lists supplies as symbolic links to their device folders.
TEST_F(PowerSupply, FollowsLinkedEntries) {
    // The device folder lies outside the listed root, so the battery can be found only through the
    // link.
    const fs::path device = scratch_ / "devices" / "BAT0";
    fs::create_directories(device);
    std::ofstream(device / "type") << "Battery\n";
    // The blanks around the word have to be trimmed before it is compared.
    std::ofstream(device / "status") << "  Discharging \n";
    fs::create_directories(root());
    fs::create_directory_symlink(device, root() / "BAT0");
    EXPECT_EQ(on_battery(root()), true);
}

// An attribute that is a FIFO or a device is unreadable at once, never waited on.
TEST_F(PowerSupply, AFifoOrDeviceAttributeIsUnreadableWithoutBlocking) {
    supply("AC", {{"online", "1\n"}});
    // Opening a FIFO for reading normally waits until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((root() / "AC" / "type").c_str(), 0600), 0);
    supply("BAT0", {{"type", "Battery\n"}});
    // /dev/zero has no end, so reading it to the end would not return. The unreadable status makes
    // the battery answer no, like a missing status file.
    fs::create_symlink("/dev/zero", root() / "BAT0" / "status");
    EXPECT_EQ(in_order({"AC", "BAT0"}), false);
}

TEST_F(PowerSupply, AFileInPlaceOfTheFolderGivesNoAnswer) {
    std::ofstream(scratch_ / "file") << "x";
    // A plain file cannot be listed as a folder; that must give nullopt, as a missing folder does,
    // and not an exception.
    EXPECT_EQ(on_battery(scratch_ / "file"), std::nullopt);
}

}  // namespace
}  // namespace tolvek
