// The canonical encoding, canonical JSON and the canonical hash: the fixed
// examples, the ordering rules, locale independence, and a differential run
// against the independent Python reference.
#include "canonical.hpp"
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/comma_locale.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"

namespace tolvek {
namespace {

using V = CanonValue;

std::string bytes_of(const V& value) {
    std::string out;
    canonical_bytes(value, out);
    return out;
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

i128 i128_max() { return static_cast<i128>((~static_cast<unsigned __int128>(0)) >> 1); }
i128 i128_min() { return -i128_max() - 1; }

struct EncodingCase {
    const char* name;
    V value;
    std::string expected;
};

std::vector<EncodingCase> encoding_cases() {
    std::vector<EncodingCase> cases;
    auto add = [&cases](const char* name, V value, std::string expected) {
        cases.push_back({name, std::move(value), std::move(expected)});
    };
    add("null", V::null(), "null");
    add("true", V::boolean(true), "true");
    add("false", V::boolean(false), "false");
    add("int 0", V::integer(0), "i:0");
    add("int -5", V::integer(-5), "i:-5");
    add("int -1", V::integer(-1), "i:-1");
    add("int 42", V::integer(42), "i:42");
    add("int64 max", V::integer(std::numeric_limits<std::int64_t>::max()), "i:9223372036854775807");
    add("int64 min", V::integer(std::numeric_limits<std::int64_t>::min()), "i:-9223372036854775808");
    add("uint64 max", V::integer(static_cast<i128>(std::numeric_limits<std::uint64_t>::max())),
        "i:18446744073709551615");
    add("1e19", V::integer(static_cast<i128>(10000000000000000000ULL)), "i:10000000000000000000");
    add("-1e19 - 7", V::integer(-static_cast<i128>(10000000000000000000ULL) - 7), "i:-10000000000000000007");
    add("1e38", V::integer(static_cast<i128>(10000000000000000000ULL) * static_cast<i128>(10000000000000000000ULL)),
        "i:100000000000000000000000000000000000000");
    add("int128 max", V::integer(i128_max()), "i:170141183460469231731687303715884105727");
    add("int128 min", V::integer(i128_min()), "i:-170141183460469231731687303715884105728");
    add("float 1.0", V::real(1.0), "f:0x1.0000000000000p0");
    add("float 0.5", V::real(0.5), "f:0x1.0000000000000p-1");
    add("float 100.0", V::real(100.0), "f:0x1.9000000000000p6");
    add("float 0.1", V::real(0.1), "f:0x1.999999999999ap-4");
    add("float -2.5", V::real(-2.5), "f:-0x1.4000000000000p1");
    add("float zero", V::real(0.0), "f:0x0.0p+0");
    add("float negative zero", V::real(-0.0), "f:-0x0.0p+0");
    add("smallest subnormal", V::real(std::numeric_limits<double>::denorm_min()), "f:0x0.0000000000001p-1022");
    add("largest subnormal", V::real(from_bits(0x000fffffffffffffULL)), "f:0x0.fffffffffffffp-1022");
    add("smallest normal", V::real(DBL_MIN), "f:0x1.0000000000000p-1022");
    add("largest double", V::real(DBL_MAX), "f:0x1.fffffffffffffp1023");
    add("1e15", V::real(1e15), "f:0x1.c6bf526340000p49");
    add("1e-5", V::real(1e-5), "f:0x1.4f8b588e368f1p-17");
    add("quiet NaN", V::real(std::numeric_limits<double>::quiet_NaN()), "f:nan");
    add("negative NaN with payload", V::real(from_bits(0xfff0000000000123ULL)), "f:nan");
    add("infinity", V::real(std::numeric_limits<double>::infinity()), "f:inf");
    add("negative infinity", V::real(-std::numeric_limits<double>::infinity()), "f:-inf");
    add("str abc", V::string("abc"), "s:3:abc");
    add("str e acute", V::string("\xc3\xa9"), "s:1:\xc3\xa9");
    add("str euro and emoji", V::string("\xe2\x82\xac\xf0\x9f\x98\x80x"), "s:3:\xe2\x82\xac\xf0\x9f\x98\x80x");
    add("empty str", V::string(""), "s:0:");
    add("str with separators", V::string("a:b,{c}[d]"), "s:10:a:b,{c}[d]");
    add("str with NUL and controls", V::string(std::string("a\0\n\"\\", 5)), std::string("s:5:a\0\n\"\\", 9));
    add("long ascii str", V::string(std::string(70, 'q')), "s:70:" + std::string(70, 'q'));
    add("empty array", V::array(), "[]");
    add("empty object", V::object(), "{}");
    add("nested arrays", V::array({V::array(), V::array({V::null()})}), "[[],[null]]");
    {
        V object = V::object();
        object.add("b", V::integer(1)).add("a", V::array({V::boolean(true), V::null(), V::string("x")}));
        add("the documented object", std::move(object), "{s:1:a:[true,null,s:1:x],s:1:b:i:1}");
    }
    {
        V object = V::object();
        object.add("k", V::integer(1)).add("a", V::integer(0)).add("k", V::integer(2)).add("k", V::integer(3));
        add("repeated keys keep their order", std::move(object), "{s:1:a:i:0,s:1:k:i:1,s:1:k:i:2,s:1:k:i:3}");
    }
    {
        V object = V::object();
        object.add("a", V::integer(1)).add("B", V::integer(2)).add("aa", V::integer(3)).add("A", V::integer(4));
        add("keys by byte value", std::move(object), "{s:1:A:i:4,s:1:B:i:2,s:1:a:i:1,s:2:aa:i:3}");
    }
    {
        V object = V::object();
        object.add("\xc3\xa9", V::null()).add("z", V::null()).add("", V::null());
        add("high bytes sort after ASCII", std::move(object), "{s:0::null,s:1:z:null,s:1:\xc3\xa9:null}");
    }
    {
        V inner = V::object();
        inner.add("y", V::real(1.0)).add("x", V::string(""));
        V outer = V::object();
        outer.add("o", std::move(inner)).add("n", V::array({V::integer(-1), V::boolean(false)}));
        add("nested objects sort at every level", std::move(outer),
            "{s:1:n:[i:-1,false],s:1:o:{s:1:x:s:0:,s:1:y:f:0x1.0000000000000p0}}");
    }
    return cases;
}

struct JsonCase {
    const char* name;
    nlohmann::json value;
    std::string expected;
};

std::vector<JsonCase> json_cases() {
    using J = nlohmann::json;
    std::vector<JsonCase> cases;
    auto add = [&cases](const char* name, J value, std::string expected) {
        cases.push_back({name, std::move(value), std::move(expected)});
    };
    add("zero", J(0.0), "0.0");
    add("negative zero", J(-0.0), "-0.0");
    add("integer 1", J(std::int64_t{1}), "1");
    add("unsigned 1", J(std::uint64_t{1}), "1");
    add("double 1.0", J(1.0), "1.0");
    add("double 150.0", J(150.0), "150.0");
    add("double 12.34", J(12.34), "12.34");
    add("double -12.34", J(-12.34), "-12.34");
    add("double 0.25", J(0.25), "0.25");
    add("1e15", J(1e15), "1000000000000000.0");
    add("1e16", J(1e16), "1e+16");
    add("1e-5", J(1e-5), "0.00001");
    add("1e-6", J(1e-6), "1e-6");
    add("1.5e-7", J(1.5e-7), "1.5e-7");
    add("1.2345e20", J(1.2345e20), "1.2345e+20");
    add("-1.2345e20", J(-1.2345e20), "-1.2345e+20");
    add("123456789012345.6", J(123456789012345.6), "123456789012345.6");
    add("0.000123", J(0.000123), "0.000123");
    add("largest double", J(DBL_MAX), "1.7976931348623157e+308");
    add("smallest subnormal", J(std::numeric_limits<double>::denorm_min()), "5e-324");
    add("0.1", J(0.1), "0.1");
    add("NaN", J(std::numeric_limits<double>::quiet_NaN()), "null");
    add("infinity", J(std::numeric_limits<double>::infinity()), "null");
    add("negative infinity", J(-std::numeric_limits<double>::infinity()), "null");
    add("integer beyond 2^53", J(std::uint64_t{9007199254740993ULL}), "9007199254740993");
    add("int64 min", J(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    add("uint64 max", J(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    add("null", J(nullptr), "null");
    add("true", J(true), "true");
    add("false", J(false), "false");
    add("line feed and solidus", J("a\nb/c"), "\"a\\nb/c\"");
    add("short escapes", J("\"\\\b\t\f\r"), "\"\\\"\\\\\\b\\t\\f\\r\"");
    add("other controls", J(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"");
    add("DEL and non-ASCII raw", J("\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
        "\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
    add("empty array", J::array(), "[]");
    add("empty object", J::object(), "{}");
    add("key order", J::parse(R"({"b":1,"a":[true,null,"x"],"aa":1.0,"B":{},"A":-2})"),
        R"({"A":-2,"B":{},"a":[true,null,"x"],"aa":1.0,"b":1})");
    add("escaped keys", J::parse(R"({"\n":1,"\"":2})"), R"({"\n":1,"\"":2})");
    add("nested", J::parse(R"([{"z":[1e-7,2.5]},[]])"), R"([{"z":[1e-7,2.5]},[]])");
    return cases;
}

void check_examples() {
    for (const auto& c : encoding_cases()) EXPECT_EQ(bytes_of(c.value), c.expected) << c.name;
    for (const auto& c : json_cases()) EXPECT_EQ(canonical_json(c.value), c.expected) << c.name;
}

TEST(CanonicalExamples, EncodingAndJsonTables) { check_examples(); }

TEST(CanonicalExamples, HexFloatForms) {
    EXPECT_EQ(hex_float(1.0), "0x1.0000000000000p0");
    EXPECT_EQ(hex_float(-0.0), "-0x0.0p+0");
    EXPECT_EQ(hex_float(std::numeric_limits<double>::denorm_min()), "0x0.0000000000001p-1022");
    EXPECT_EQ(hex_float(-std::numeric_limits<double>::denorm_min()), "-0x0.0000000000001p-1022");
    EXPECT_EQ(hex_float(0.1), "0x1.999999999999ap-4");
    EXPECT_EQ(hex_float(from_bits(0x7ff8000000000001ULL)), "nan");
    EXPECT_EQ(hex_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(CanonicalExamples, AppendsToExistingBytes) {
    std::string out = "prefix|";
    canonical_bytes(V::array({V::integer(7), V::string("abc")}), out);
    EXPECT_EQ(out, "prefix|[i:7,s:3:abc]");
    std::string json = "x";
    canonical_json(nlohmann::json::array({1, 2.0}), json);
    EXPECT_EQ(json, "x[1,2.0]");
}

TEST(CanonicalExamples, OrderOfAddingDoesNotMatter) {
    V ab = V::object();
    ab.add("a", V::integer(1)).add("b", V::real(2.0));
    V ba = V::object();
    ba.add("b", V::real(2.0)).add("a", V::integer(1));
    EXPECT_EQ(bytes_of(ab), bytes_of(ba));
    EXPECT_EQ(canonical_hash(ab), canonical_hash(ba));
}

TEST(CanonicalHash, KnownDigests) {
    // printf null | sha256sum
    EXPECT_EQ(canonical_hash(V::null()), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    // printf 'i:1' | sha256sum
    EXPECT_EQ(canonical_hash(V::integer(1)), sha256_hex("i:1"));
    EXPECT_EQ(canonical_hash(V::integer(1)).size(), 64u);
    // Values that print alike still hash apart.
    EXPECT_NE(canonical_hash(V::integer(1)), canonical_hash(V::real(1.0)));
    EXPECT_NE(canonical_hash(V::real(0.0)), canonical_hash(V::real(-0.0)));
    EXPECT_NE(canonical_hash(V::real(100.0)), canonical_hash(V::real(std::nextafter(100.0, 200.0))));
}

TEST(CanonicalLocale, SameBytesUnderCommaDecimalLocale) {
    test::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale: " << locale.reason();
    // The locale is really in force: the C library's decimal point is a comma.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    check_examples();
}

// ---- differential run against the Python reference -----------------------------------

std::string hex_bytes(const std::string& hex) {
    auto bytes = from_hex(hex);
    if (!bytes) throw std::runtime_error("bad hex in reference output");
    return *bytes;
}

i128 parse_i128(const std::string& text) {
    bool negative = !text.empty() && text[0] == '-';
    i128 v = 0;
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) v = v * 10 - (text[i] - '0');
    return negative ? v : -v;
}

double double_from_hex_bits(const std::string& hex) {
    std::uint64_t bits = 0;
    for (char c : hex) bits = bits << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return from_bits(bits);
}

V canon_from_tagged(const nlohmann::json& t) {
    const std::string tag = t[0].get<std::string>();
    if (tag == "n") return V::null();
    if (tag == "b") return V::boolean(t[1].get<bool>());
    if (tag == "i") return V::integer(parse_i128(t[1].get<std::string>()));
    if (tag == "f") return V::real(double_from_hex_bits(t[1].get<std::string>()));
    if (tag == "s") return V::string(hex_bytes(t[1].get<std::string>()));
    if (tag == "a") {
        V out = V::array();
        for (const auto& item : t[1]) out.push(canon_from_tagged(item));
        return out;
    }
    V out = V::object();
    for (const auto& pair : t[1]) out.add(hex_bytes(pair[0].get<std::string>()), canon_from_tagged(pair[1]));
    return out;
}

nlohmann::json json_from_tagged(const nlohmann::json& t) {
    const std::string tag = t[0].get<std::string>();
    if (tag == "n") return nullptr;
    if (tag == "b") return t[1].get<bool>();
    if (tag == "i") return static_cast<std::int64_t>(parse_i128(t[1].get<std::string>()));
    if (tag == "u") return static_cast<std::uint64_t>(parse_i128(t[1].get<std::string>()));
    if (tag == "f") return double_from_hex_bits(t[1].get<std::string>());
    if (tag == "s") return hex_bytes(t[1].get<std::string>());
    if (tag == "a") {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : t[1]) out.push_back(json_from_tagged(item));
        return out;
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& pair : t[1]) out[hex_bytes(pair[0].get<std::string>())] = json_from_tagged(pair[1]);
    return out;
}

struct DoubleCase {
    double value;
    std::string hex_float, canon, json;
};
struct ValueCase {
    V value;
    std::string bytes, hash;
};
struct JsonValueCase {
    nlohmann::json value;
    std::string text, hash;
};

// Runs every case; counts mismatches and reports the first few.
int run_differential(const std::vector<DoubleCase>& doubles, const std::vector<ValueCase>& values,
                     const std::vector<JsonValueCase>& jsons) {
    int failures = 0;
    auto report = [&failures](const std::string& what) {
        if (++failures <= 10) ADD_FAILURE() << what;
    };
    std::string buf;
    for (const auto& c : doubles) {
        if (hex_float(c.value) != c.hex_float) report("hex_float " + c.hex_float + " got " + hex_float(c.value));
        buf.clear();
        canonical_bytes(V::real(c.value), buf);
        if (buf != c.canon) report("canonical bytes of " + c.hex_float + " got " + buf);
        buf.clear();
        append_canonical_json_double(buf, c.value);
        if (buf != c.json) report("canonical JSON of " + c.hex_float + ": want " + c.json + " got " + buf);
    }
    for (const auto& c : values) {
        buf.clear();
        canonical_bytes(c.value, buf);
        if (buf != c.bytes) report("canonical bytes differ: want " + to_hex(as_bytes(c.bytes)));
        if (canonical_hash(c.value) != c.hash) report("canonical hash differs: want " + c.hash);
    }
    for (const auto& c : jsons) {
        const std::string text = canonical_json(c.value);
        if (text != c.text) report("canonical JSON differs: want " + c.text + " got " + text);
        if (sha256_hex(text) != c.hash) report("canonical JSON hash differs: want " + c.hash);
    }
    return failures;
}

TEST(CanonicalDifferential, MatchesPythonReference) {
    test::ScratchDir dir;
    const auto cases_file = dir / "cases.txt";
    ASSERT_EQ(test::run_python_reference("canonical_ref.py", {"gen", cases_file.string(), "--seed", "20240611",
                                                              "--doubles", "100000", "--values", "3000"}),
              0);
    std::ifstream in(cases_file);
    ASSERT_TRUE(in);
    std::vector<DoubleCase> doubles;
    std::vector<ValueCase> values;
    std::vector<JsonValueCase> jsons;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("D ", 0) == 0) {
            // D <bits> <hex_float> <canonical JSON>
            const std::size_t a = line.find(' ', 2);
            const std::size_t b = line.find(' ', a + 1);
            ASSERT_NE(b, std::string::npos) << line;
            DoubleCase c;
            c.value = double_from_hex_bits(line.substr(2, a - 2));
            c.hex_float = line.substr(a + 1, b - a - 1);
            c.canon = "f:" + c.hex_float;
            c.json = line.substr(b + 1);
            doubles.push_back(std::move(c));
            continue;
        }
        const auto c = nlohmann::json::parse(line.substr(2));
        if (line[0] == 'V') {
            values.push_back({canon_from_tagged(c["value"]), hex_bytes(c["bytes"].get<std::string>()),
                              c["hash"].get<std::string>()});
        } else {
            jsons.push_back({json_from_tagged(c["value"]), hex_bytes(c["text"].get<std::string>()),
                             c["hash"].get<std::string>()});
        }
    }
    ASSERT_EQ(doubles.size(), 100000u);
    ASSERT_EQ(values.size(), 3000u);
    ASSERT_EQ(jsons.size(), 3000u);

    EXPECT_EQ(run_differential(doubles, values, jsons), 0) << "in the C locale";

    test::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale: " << locale.reason();
    EXPECT_EQ(run_differential(doubles, values, jsons), 0) << "under a comma-decimal locale";
}

}  // namespace
}  // namespace tolvek
