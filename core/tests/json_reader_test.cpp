// The record reader: messages, positions, forms, defaults, value kinds.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "bandwidth.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "numbers.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "tickets.hpp"
#include "utf8_text.hpp"

namespace tolvek {
namespace {

// A record with one member of every value kind, for the kind table.
struct Kinds {
    std::uint8_t small = 0;
    std::uint32_t medium = 0;
    std::uint64_t large = 0;
    // This member has number rules of its own. Digits are taken as far as they go, so 1.5 stops at
    // the point and is refused for lacking a "," or "}", while null and "1" give "invalid number"
    // instead of a message about types.
    u128 time_ms = 0;
    std::string text;
    bool flag = false;
    std::optional<std::uint32_t> maybe;
    std::vector<std::string> list;
    std::optional<Roles> roles;
    nlohmann::json any;
};

}  // namespace

namespace json {
// The unnamed namespace is closed before this and opened again after it, because a specialisation
// has to stand in a namespace that encloses its primary template.
template <> struct record<Kinds> {
    static constexpr std::string_view name = "Kinds";
    // The order of these rows is the order in which members are written, so moving one changes the
    // texts that PrettyAndRoundTrip expects. Presence::Default lets a document leave the member
    // out, which is why a case can hold a single member and "{}" still reads.
    static constexpr auto members = std::to_array<Member<Kinds>>({
        field<&Kinds::small>("small", Presence::Default),
        field<&Kinds::medium>("medium", Presence::Default),
        field<&Kinds::large>("large", Presence::Default),
        field<&Kinds::time_ms>("time_ms", Presence::Default),
        field<&Kinds::text>("text", Presence::Default),
        field<&Kinds::flag>("flag", Presence::Default),
        field<&Kinds::maybe>("maybe", Presence::Default),
        field<&Kinds::list>("list", Presence::Default),
        field<&Kinds::roles>("roles", Presence::Default),
        field<&Kinds::any>("any", Presence::Default),
    });
};
}  // namespace json

namespace {

// Turns a read into one comparable text: "(read)" on success, otherwise the message followed by "
// at line L column C". The value itself is dropped, so tests that look at members call
// read_document again.
template <class T>
std::string error_of(std::string_view doc) {
    auto r = json::read_document<T>(doc);
    if (r) return "(read)";
    return r.error().text();
}

// Other tests edit this text by searching for a member and replacing a fixed number of characters,
// so its spelling and spacing are part of their contract. The params are given as b before a on
// purpose, to show the order in which they come back.
const std::string kTicket =
    R"({"lease_id":"l1","task_id":"t1","task":"T-CORE@1","package":{"name":"tcore","version":"1","sha256":"ab"},)"
    R"("input":{"url":"https://x/s","snapshot_hash":"cd"},"params":{"b":1,"a":2},"deadline":"2026-01-01T00:00:00Z",)"
    R"("check":"exact_hash","jobtime_unit_s":60})";

TEST(TaskTicketReader, ReadsObjectFormWithEveryMember) {
    auto t = json::read_document<TaskTicket>(kTicket);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->lease_id, "l1");
    EXPECT_EQ(t->package, (Package{"tcore", "1", "ab"}));
    EXPECT_EQ(t->input, (TaskInput{"https://x/s", "cd"}));
    // The params are held as a nlohmann::json object, which keeps its keys sorted, so b before a
    // in the document is dumped as a before b.
    EXPECT_EQ(t->params.dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(t->jobtime_unit_s, 60u);
}

// Absent members are noticed only at the closing bracket, and the first one in member order is
// named: "{}" gives lease_id at column 2. Faults met on the way win over that. With lease_id given
// twice as null, the first null already fails at column 16, before the repeated key is reached.
// Names are compared with their case, so "Lease_id" is skipped as unknown and lease_id still
// counts as missing.
TEST(TaskTicketReader, MissingAndDuplicateMembers) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {"{}", "missing field `lease_id` at line 1 column 2"},
        {"{\n  \"lease_id\": \"x\"\n}", "missing field `task_id` at line 3 column 1"},
        {R"({"lease_id":"l","task_id":"t","task":"a","task":"b"})", "duplicate field `task` at line 1 column 47"},
        {R"({"lease_id":null,"lease_id":null})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"Lease_id":"x"})", "missing field `lease_id` at line 1 column 16"},
        {R"([])", "invalid length 0, expected struct TaskTicket with 9 elements at line 1 column 2"},
        {"7", "invalid type: integer `7`, expected struct TaskTicket at line 1 column 1"},
        {"null", "invalid type: null, expected struct TaskTicket at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<TaskTicket>(c.doc), c.error) << c.doc;
}

TEST(TaskTicketReader, EscapedKeyNamesTheMember) {
    std::string doc = kTicket;
    doc.replace(doc.find("\"lease_id\""), 10, R"("lease\u005fid")");
    auto t = json::read_document<TaskTicket>(doc);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->lease_id, "l1");
}

TEST(TaskTicketReader, ArrayForm) {
    // Holds the first five of nine elements and is 43 characters long, so the columns below count
    // on from there. The length in a message is the index of the first required element that is
    // absent, not the number given: closing after five elements lets params take its default at
    // index 5 and fails for deadline at index 6, hence "invalid length 6". The ninth,
    // jobtime_unit_s, may be left out.
    const std::string head = R"(["l","t","T-ECHO@1",["n","v","s"],["u","h"])";
    struct Case {
        std::string doc;
        std::string error;  // empty: read
    } cases[] = {
        {head + R"(,null,"d","c"])", ""},
        {head + R"(,null,"d","c",5])", ""},
        {head + R"(,null,"d"])", "invalid length 7, expected struct TaskTicket with 9 elements at line 1 column 53"},
        {head + "]", "invalid length 6, expected struct TaskTicket with 9 elements at line 1 column 44"},
        {head + R"(,null,"d","c",5,1])", "trailing characters at line 1 column 60"},
        {head + R"(,null,"d","c",5,])", "trailing comma at line 1 column 60"},
        {head + R"(,null,"d","c" 5])", "expected `,` or `]` at line 1 column 58"},
        {head + R"(,null,"d","c")", "EOF while parsing a list at line 1 column 56"},
    };
    for (const auto& c : cases) {
        auto got = error_of<TaskTicket>(c.doc);
        EXPECT_EQ(got, c.error.empty() ? "(read)" : c.error) << c.doc;
    }
}

// The members that are missing around the nested record do not matter here, because the nested
// fault ends the read before the outer closing bracket is reached.
TEST(TaskTicketReader, NestedRecordsAndLists) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {R"({"package":null})", "invalid type: null, expected struct Package at line 1 column 15"},
        {R"({"input":[]})", "invalid length 0, expected struct TaskInput with 2 elements at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<TaskTicket>(c.doc), c.error) << c.doc;

    EXPECT_EQ(error_of<std::vector<TaskTicket>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
    EXPECT_EQ(error_of<std::vector<TaskTicket>>("[7]"),
              "invalid type: integer `7`, expected struct TaskTicket at line 1 column 2");
    auto empty = json::read_document<std::vector<TaskTicket>>(" [ ] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One bad ticket refuses the whole list.
    EXPECT_NE(error_of<std::vector<TaskTicket>>("[" + kTicket + ",{}]"), "(read)");
}

TEST(TaskTicketReader, JobtimeUnitAndParams) {
    // Swaps the last member of the ticket for another text. The 19 is the length of
    // "jobtime_unit_s":60 with its quotes, so it has to change together with kTicket.
    auto with = [](std::string member) {
        std::string doc = kTicket;
        doc.replace(doc.find("\"jobtime_unit_s\":60"), 19, member);
        return doc;
    };
    // The largest 32-bit value, 4294967295, reads and the next one is an invalid value. A literal
    // with a fraction is refused by its type even when it is whole, as 60.0 is.
    struct Case {
        std::string member;
        std::string error;
    } cases[] = {
        {R"("jobtime_unit_s":4294967295)", ""},
        {R"("jobtime_unit_s":null)", ""},
        {R"("jobtime_unit_s":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"("jobtime_unit_s":-1)", "invalid value: integer `-1`, expected u32"},
        {R"("jobtime_unit_s":60.0)", "invalid type: floating point `60.0`, expected u32"},
        {R"("jobtime_unit_s":"60")", "invalid type: string \"60\", expected u32"},
    };
    for (const auto& c : cases) {
        auto got = error_of<TaskTicket>(with(c.member));
        if (c.error.empty()) EXPECT_EQ(got, "(read)") << c.member;
        else EXPECT_EQ(got.substr(0, got.find(" at line")), c.error) << c.member;
    }
    auto null_jobtime = json::read_document<TaskTicket>(with(R"("jobtime_unit_s":null)"));
    EXPECT_FALSE(null_jobtime->jobtime_unit_s.has_value());

    std::string no_params = kTicket;
    // The erased length includes the comma after the params, since leaving it behind would put two
    // commas in a row and turn the case into a syntax fault.
    no_params.erase(no_params.find(R"("params")"), std::string(R"("params":{"b":1,"a":2},)").size());
    EXPECT_TRUE(json::read_document<TaskTicket>(no_params)->params.is_null());
    std::string repeated = kTicket;
    // Inside a free JSON value a repeated key is no fault and the last one wins, so k ends as [2].
    // A repeated member of the record itself is refused as a duplicate field.
    repeated.replace(repeated.find(R"({"b":1,"a":2})"), 13, R"({"k":1,"k":[2]})");
    EXPECT_EQ(json::read_document<TaskTicket>(repeated)->params.dump(), R"({"k":[2]})");
}

TEST(VerificationTicketReader, OptionalRevealDeadline) {
    // Seven elements, which is everything but the optional reveal_deadline at the end. Leaving the
    // eighth out and giving it as null both read as an empty optional.
    const std::string head = R"(["v","T-ECHO@1",["n","v","s"],["u","h"],null,"c","2026-01-01T00:00:00Z")";
    auto seven = json::read_document<VerificationTicket>(head + "]");
    ASSERT_TRUE(seven) << seven.error().text();
    EXPECT_FALSE(seven->reveal_deadline);
    auto eight = json::read_document<VerificationTicket>(head + R"(,"r"])");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->reveal_deadline, "r");
    EXPECT_EQ(json::read_document<VerificationTicket>(head + ",null]")->reveal_deadline, std::nullopt);
}

TEST(RolesReader, NullObjectAndArray) {
    using R = std::optional<Roles>;
    // Two layers are at work: the outer result says whether the document was read, the inner
    // optional whether it was null. The star removes only the outer one, so this compares an empty
    // optional and not a failed read.
    EXPECT_EQ(*json::read_document<R>("null"), std::nullopt);
    EXPECT_EQ(*json::read_document<R>("[true,false]"), (Roles{true, false}));
    EXPECT_EQ(error_of<R>(R"({"provider":true})"), "missing field `checker` at line 1 column 17");
    EXPECT_EQ(error_of<R>("[true]"), "invalid length 1, expected struct Roles with 2 elements at line 1 column 6");
    EXPECT_EQ(error_of<R>(R"({"provider":1,"checker":true})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 13");
}

// Every row of the value-kind table, through one record.
TEST(ValueKinds, MessagesOfEveryKind) {
    // An integer literal that does not fit gives "invalid value", and a literal of another kind
    // gives "invalid type". For the 64-bit member, -1 is still an integer and so an invalid value,
    // but 18446744073709551616, which is 2^64, is beyond the integers the reader holds and is
    // reported as a floating point number. The same way 1e2 is refused for u8 as 100.0, although
    // 100 would fit.
    struct Case {
        std::string member;
        std::string error;  // without position; empty: read
    } cases[] = {
        {R"("small":255)", ""},
        {R"("small":256)", "invalid value: integer `256`, expected u8"},
        {R"("small":-3)", "invalid value: integer `-3`, expected u8"},
        {R"("small":1e2)", "invalid type: floating point `100.0`, expected u8"},
        {R"("small":true)", "invalid type: boolean `true`, expected u8"},
        {R"("medium":[1])", "invalid type: sequence, expected u32"},
        {R"("large":18446744073709551615)", ""},
        {R"("large":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("large":18446744073709551616)", "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"("large":1.5)", "invalid type: floating point `1.5`, expected u64"},
        {R"("large":{})", "invalid type: map, expected u64"},
        {R"("time_ms":340282366920938463463374607431768211455)", ""},
        {R"("time_ms":340282366920938463463374607431768211456)", "number out of range"},
        {R"("time_ms":-1)", "number out of range"},
        {R"("time_ms":01)", "invalid number"},
        {R"("time_ms":"1")", "invalid number"},
        {R"("time_ms":null)", "invalid number"},
        {R"("time_ms":1.5)", "expected `,` or `}`"},
        {R"("text":"x")", ""},
        {R"("text":null)", "invalid type: null, expected a string"},
        {R"("text":12)", "invalid type: integer `12`, expected a string"},
        {R"("flag":false)", ""},
        {R"("flag":"no")", "invalid type: string \"no\", expected a boolean"},
        {R"("flag":nul)", "expected ident"},
        {R"("maybe":null)", ""},
        {R"("maybe":-0)", ""},
        {R"("maybe":-0.0)", "invalid type: floating point `-0.0`, expected u32"},
        {R"("list":[])", ""},
        {R"("list":null)", "invalid type: null, expected a sequence"},
        {R"("list":["a",1])", "invalid type: integer `1`, expected a string"},
        {R"("roles":null)", ""},
        {R"("roles":"yes")", "invalid type: string \"yes\", expected struct Roles"},
        {R"("any":[1,-2,3.5,"x",{"b":null,"a":true}])", ""},
    };
    for (const auto& c : cases) {
        // One member for each document, because the first fault ends the read and would hide the
        // ones behind it.
        std::string doc = "{" + c.member + "}";
        auto got = error_of<Kinds>(doc);
        if (c.error.empty()) {
            EXPECT_EQ(got, "(read)") << doc;
        } else {
            EXPECT_EQ(got.substr(0, got.find(" at line ")), c.error) << doc;
        }
    }
    auto k = json::read_document<Kinds>(R"({"time_ms":340282366920938463463374607431768211455})");
    // The largest value has all 128 bits set, so this fails if the digits pass through a narrower
    // type or a double on their way.
    EXPECT_EQ(k->time_ms, ~u128{0});
}

TEST(Syntax, EveryMessageWithItsPosition) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t ", "EOF while parsing a value at line 2 column 2"},
        {R"({"any":[1,2)", "EOF while parsing a list at line 1 column 11"},
        {R"({"any":1)", "EOF while parsing an object at line 1 column 8"},
        {R"({"text":"abc)", "EOF while parsing a string at line 1 column 12"},
        {R"({"any":)", "EOF while parsing a value at line 1 column 7"},
        {R"({"text" "x"})", "expected `:` at line 1 column 9"},
        {R"({"any":[1 2]})", "expected `,` or `]` at line 1 column 11"},
        {R"({"text":"x" "y"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"any":tru})", "expected ident at line 1 column 11"},
        {R"({"any":x})", "expected value at line 1 column 8"},
        {R"({"text":"\q"})", "invalid escape at line 1 column 11"},
        {R"({"any":01})", "invalid number at line 1 column 9"},
        {R"({"any":-})", "invalid number at line 1 column 9"},
        {R"({"any":1.})", "invalid number at line 1 column 10"},
        {R"({"any":1e400})", "number out of range at line 1 column 12"},
        {"{\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"text\":\"\xc3\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"text\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"text":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"text":"x",})", "trailing comma at line 1 column 13"},
        {R"({"any":[1,]})", "trailing comma at line 1 column 11"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {R"({"text":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"text":"\u00"})", "invalid escape at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Kinds>(c.doc), c.error) << c.doc;

    auto surrogate = json::read_document<Kinds>(R"({"text":"\ud83d\ude00 \u00e9\/"})");
    ASSERT_TRUE(surrogate);
    EXPECT_EQ(surrogate->text, "\xF0\x9F\x98\x80 \xC3\xA9/");
    // White space of the four JSON kinds may follow the document; any other character there is a
    // trailing one, as in "{} x" above.
    EXPECT_TRUE(json::read_document<Kinds>("{}\n \r\t"));
}

TEST(Syntax, NestingLimitCountsSkippedMembers) {
    // Puts depth arrays into a member that Kinds does not have, so the nesting is met by the code
    // that skips values and not by the code that stores them.
    auto nested = [](int depth) {
        return "{\"unknown\":" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // The record itself is the first level.
    EXPECT_EQ(error_of<Kinds>(nested(126)), "(read)");
    // The record and 127 arrays make 128 levels, one more than is read. The fault lies at the
    // bracket that opens the last level: 11 characters of {"unknown": and 127 brackets give column
    // 138.
    EXPECT_EQ(error_of<Kinds>(nested(127)), "recursion limit exceeded at line 1 column 138");
    EXPECT_EQ(error_of<nlohmann::json>(std::string(127, '[') + std::string(127, ']')), "(read)");
    EXPECT_EQ(error_of<nlohmann::json>(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Very deep documents fail cleanly instead of exhausting the stack.
    std::string deep(100000, '[');
    EXPECT_EQ(error_of<Kinds>("{\"any\":" + deep), "recursion limit exceeded at line 1 column 134");
    // Here the depth is not reached at all: the second "{" stands where a key belongs, so the read
    // ends at column 2.
    EXPECT_EQ(error_of<nlohmann::json>(std::string(100000, '{')), "key must be a string at line 1 column 2");
}

TEST(Syntax, UnknownMembersMayRepeatButMustBeWellFormed) {
    // Skipped values are not kept, so a repeated unknown name is no duplicate. They are still
    // parsed in full: in the next case the "}" after "1," is no value and is refused at column 9.
    // This leniency is a matter of the record, as BandwidthLimits refuses unknown names.
    EXPECT_EQ(error_of<Kinds>(R"({"x":1,"x":[{"a":null}],"x":"y"})"), "(read)");
    EXPECT_EQ(error_of<Kinds>(R"({"x":[1,}]})"), "expected value at line 1 column 9");
    EXPECT_EQ(error_of<Kinds>(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
}

TEST(AnyValue, NumbersKeepTheirKinds) {
    // The first number fits only an unsigned 64-bit integer and the second is the lowest signed
    // one, so neither survives a detour through a double. A point or an exponent makes a float
    // even of a whole value, as with 1.0 and 1e2.
    auto v = json::read_document<nlohmann::json>(R"([18446744073709551615,-9223372036854775808,-1,1.0,1e2,-0])");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_EQ((*v)[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*v)[2].is_number_integer());
    EXPECT_TRUE((*v)[3].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_float());
    EXPECT_TRUE((*v)[5].is_number_integer());
    EXPECT_EQ((*v)[5], 0);
}

// Where a fault is reported: at the last character the reader looked at,
// lines ending at their own line feed, columns counted from 1.
TEST(Positions, TheLastCharacterLookedAt) {
    using Read = std::string (*)(std::string_view);
    // The cases read different types, and each error_of<T> has the same signature, so a plain
    // function pointer picks the type for each row.
    struct Case {
        Read read;
        std::string doc;
        std::string error;
    } cases[] = {
        // A repeated or unknown member: at its key, not after the white space behind it.
        {&error_of<Package>, R"({"name":"a","name" :"a"})", "duplicate field `name` at line 1 column 18"},
        {&error_of<Package>, "{\"name\":\"a\",\n\"name\"\n:\"a\"}", "duplicate field `name` at line 2 column 6"},
        {&error_of<BandwidthLimits>, R"({"x" :1})",
         "unknown field `x`, expected `download_mbps` or `upload_mbps` at line 1 column 4"},
        // A line feed belongs to the line it ends.
        {&error_of<nlohmann::json>, "\n", "EOF while parsing a value at line 1 column 1"},
        {&error_of<Package>, "{\"name\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {&error_of<Package>, "{\n\"name\":\"a\n\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 10"},
        {&error_of<Kinds>, "{\"any\":1\n", "EOF while parsing an object at line 1 column 9"},
        // A value refused at its bracket is reported at the bracket.
        {&error_of<Package>, R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {&error_of<Package>, R"({"name":{}})", "invalid type: map, expected a string at line 1 column 9"},
        {&error_of<Package>, "{\"name\":\n  [1]}", "invalid type: sequence, expected a string at line 2 column 3"},
        {&error_of<Kinds>, "{\"list\":\n{}}", "invalid type: map, expected a sequence at line 2 column 1"},
        {&error_of<Kinds>, "{\"small\":\n[]}", "invalid type: sequence, expected u8 at line 2 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.doc), c.error) << c.doc;
}

// A "," where a key belongs is a key that is no string; only a "," directly
// before "}" is a trailing comma.
TEST(Syntax, CommaWhereAKeyBelongs) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {R"({,"name":"a","version":"b","sha256":"c"})", "key must be a string at line 1 column 2"},
        {R"({"name":"a",,"version":"b","sha256":"c"})", "key must be a string at line 1 column 13"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {"{\"name\":\"a\", \n}", "trailing comma at line 2 column 1"},
        {R"({,})", "key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Package>(c.doc), c.error) << c.doc;
}

// A literal with neither fraction nor exponent that fits 64 bits is an
// integer: "-0" is the integer 0 for every kind that reads numbers.
TEST(ValueKinds, MinusZeroIsTheIntegerZero) {
    auto caps = json::read_document<BandwidthLimits>(R"({"download_mbps":-0})");
    ASSERT_TRUE(caps) << caps.error().text();
    EXPECT_EQ(caps->download_mbps, 0u);
    auto kinds = json::read_document<Kinds>(R"({"small":-0,"medium":-0,"large":-0,"maybe":-0})");
    ASSERT_TRUE(kinds) << kinds.error().text();
    EXPECT_EQ(kinds->large, 0u);
    EXPECT_EQ(kinds->maybe, 0u);

    // The message shows the value as read, not the literal: -0 appears as the integer 0, while
    // -0e0 appears as -0.0 because the exponent makes it a float, which keeps its sign.
    struct Case {
        std::string doc;
        std::string error;
    } refused[] = {
        {R"({"name":-0})", "invalid type: integer `0`, expected a string at line 1 column 10"},
        {R"({"name":-0.0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 12"},
        {R"({"name":-0e0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 12"},
    };
    for (const auto& c : refused) EXPECT_EQ(error_of<Package>(c.doc), c.error) << c.doc;

    struct AnyCase {
        std::string doc;
        bool integer;
    } any[] = {{"-0", true}, {"-0.0", false}, {"-0e0", false}, {"-0E+0", false}, {"0", true}};
    for (const auto& c : any) {
        auto v = json::read_document<nlohmann::json>(c.doc);
        ASSERT_TRUE(v) << c.doc;
        EXPECT_EQ(v->is_number_integer(), c.integer) << c.doc;
        // Writing keeps the two kinds apart, so reading the text again gives the same kind: an
        // integer comes out as "0" and a float as "-0.0", whatever its spelling was.
        EXPECT_EQ(json::to_compact(*v), c.integer ? "0" : "-0.0") << c.doc;
    }
    // A ticket's params hold the integer, written back as one.
    auto ticket = json::read_document<TaskTicket>(kTicket.substr(0, kTicket.find(R"("params")")) +
                                                  R"("params":-0,"deadline":"d","check":"exact_hash"})");
    ASSERT_TRUE(ticket) << ticket.error().text();
    EXPECT_TRUE(ticket->params.is_number_integer());
    EXPECT_EQ(json::to_compact(ticket->params), "0");
}

TEST(CompactWriter, EscapesAndMemberWriters) {
    // The writer places the commas between members itself, so the member functions below are
    // called one after another without a separator.
    json::Writer w;
    w.begin_object();
    w.key("t");
    w.string("q\"\n\x1f/\xC3\xA9\\\t\x7f");
    json_vram_gb_field(w, std::nullopt);
    json_app_version_field(w, "2.1.0");
    w.end_object();
    EXPECT_EQ(w.str(), "{\"t\":\"q\\\"\\n\\u001f/\xC3\xA9\\\\\\t\x7f\",\"vram_gb\":null,\"app_version\":\"2.1.0\"}");

    // An absent size is written as null with its key kept, and a size of 0 is written as 0, so the
    // two stay distinct. As the first member it also gets no comma in front.
    json::Writer first;
    first.begin_object();
    json_vram_gb_field(first, 0u);
    first.end_object();
    EXPECT_EQ(first.str(), R"({"vram_gb":0})");

    std::string out;
    write_package(Package{"a\"b\nc", "\xC3\xA9", "0f"}, out);
    EXPECT_EQ(out, "{\"name\":\"a\\\"b\\nc\",\"version\":\"\xC3\xA9\",\"sha256\":\"0f\"}");
}

// The writer never writes bytes that are not UTF-8: each invalid sequence
// becomes U+FFFD, and the checked form refuses the value.
TEST(Writer, NeverWritesInvalidUtf8) {
    // The number of U+FFFD marks depends on how far a sequence is valid. A lone 0xc3 at the end
    // gives one. The bytes ed a0 80 encode a surrogate, which UTF-8 forbids: ed may not be
    // followed by a0, so each of the three bytes is replaced by itself.
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"ok \xc3\xa9", "\"ok \xc3\xa9\""},
        {"\xff", "\"\xef\xbf\xbd\""},
        {"a\xc3", "\"a\xef\xbf\xbd\""},
        {"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\""},
        {"\xf0\x9f\x98\x80\n", "\"\xf0\x9f\x98\x80\\n\""},
    };
    for (const auto& c : cases) {
        // Derived instead of listed: the lossy conversion leaves valid text unchanged, so a
        // difference means that something had to be replaced.
        const bool valid = c.text == utf8_lossy(c.text);
        json::Writer w;
        w.string(c.text);
        EXPECT_EQ(w.str(), c.written) << c.text;
        // Writing does not stop at bad bytes. The writer puts in the replacement and remembers
        // that it did, and a caller who needs to know has to ask afterwards or use the checked
        // form.
        EXPECT_EQ(w.invalid_text(), !valid) << c.text;
        auto checked = json::to_compact_checked(c.text);
        EXPECT_EQ(checked.has_value(), valid) << c.text;
        if (!checked) {
            EXPECT_EQ(checked.error(), json::invalid_text_message);
        }
        // Keys too, and texts inside any JSON value.
        json::Writer k;
        k.begin_object();
        k.key(c.text);
        k.null();
        k.end_object();
        EXPECT_EQ(k.invalid_text(), !valid) << c.text;
        // The text is put inside an array to show that the check reaches into nested values and is
        // not limited to a string at the top.
        EXPECT_EQ(json::to_compact_checked(nlohmann::json::array({c.text})).has_value(), valid) << c.text;
    }
}

TEST(Writer, PrettyAndRoundTrip) {
    Kinds k;
    // 2^100 does not fit 64 bits, and its 31 digits have to come back exactly.
    k.time_ms = (u128{1} << 100);
    k.list = {"a", "b"};
    k.roles = Roles{true, false};
    // The keys of this free value are given as z, a, m and written sorted, unlike the members of
    // the record. 100.0 keeps its ".0" so that it reads back as a float, and empty containers stay
    // on one line in the pretty form.
    k.any = nlohmann::json::parse(R"({"z":[],"a":{},"m":[1.5,1e16,1e-7,100.0,-2]})");
    std::string pretty = json::to_pretty(k);
    EXPECT_EQ(pretty,
              "{\n  \"small\": 0,\n  \"medium\": 0,\n  \"large\": 0,\n  \"time_ms\": 1267650600228229401496703205376,\n"
              "  \"text\": \"\",\n  \"flag\": false,\n  \"maybe\": null,\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n"
              "  \"roles\": {\n    \"provider\": true,\n    \"checker\": false\n  },\n"
              "  \"any\": {\n    \"a\": {},\n    \"m\": [\n      1.5,\n      1e16,\n      1e-7,\n      100.0,\n      -2\n"
              "    ],\n    \"z\": []\n  }\n}");
    auto back = json::read_document<Kinds>(pretty);
    ASSERT_TRUE(back) << back.error().text();
    // Kinds has no comparison of its own, so the round trip is judged by writing the value again
    // and comparing the texts.
    EXPECT_EQ(json::to_pretty(*back), pretty);
    EXPECT_EQ(json::to_compact(*back),
              R"({"small":0,"medium":0,"large":0,"time_ms":1267650600228229401496703205376,"text":"","flag":false,)"
              R"("maybe":null,"list":["a","b"],"roles":{"provider":true,"checker":false},)"
              R"("any":{"a":{},"m":[1.5,1e16,1e-7,100.0,-2],"z":[]}})");
}

// A fixed sequence of whole numbers: next(n) is the next one below n.
struct XorShift {
    // The state must not start at zero: shifts and exclusive ors of zero give zero, and each draw
    // would be the same. A fixed start repeats the same texts in each run, so a reported failure
    // can be found again.
    std::uint64_t x;
    // Returns 0 to n - 1, and n must not be zero. Each call moves the state on, so adding or
    // removing one draw in a test changes the texts after it.
    std::uint64_t operator()(std::uint64_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % n;
    }
};

// The bits of the double Python's float() reads from each text, one line
// each (lowercase hex); empty when the reference could not be run.
std::string python_double_bits(const std::vector<std::string>& texts) {
    test::ScratchDir dir;
    std::string input;
    // A line feed ends each text, the last one too, so that line i of the answer belongs to text
    // i.
    for (const std::string& t : texts) input += t + "\n";
    test::write_file(dir / "texts.txt", input);
    const int status = test::run_python_reference(
        "canonical_ref.py", {"read-doubles", (dir / "texts.txt").string(), (dir / "bits.txt").string()});
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // string. The status is therefore checked again below, and an empty result makes the callers
    // fail on their line count.
    EXPECT_EQ(status, 0);
    return status == 0 ? test::read_file(dir / "bits.txt") : std::string();
}

// Decimals of up to 19 digits with a fraction (full-precision prices) are
// read by an exact integer path; whatever it takes, the reader (one number,
// and an array of them in bulk) gives exactly what std::from_chars gives, and
// what Python's float() gives: 17-digit prices, exact ties (left to the full
// reader), values on powers of two, the 2^53 and 10^21 limits, exponents, and
// the subnormal and overflow edges around them.
TEST(AnyValue, LongDecimalsReadAsFromCharsReadsThem) {
    // Each text needs a point or an exponent, because the loop below expects the bulk reader to
    // call it a float. Doubles at 4503599627370496, which is 2^52, are 1 apart, so adding .5 is an
    // exact tie that goes to the even neighbour: 496.5 goes down to 496 and 497.5 up to 498. At
    // the top, 1.7976931348623158e308 still rounds to the largest double, while the same number
    // ending in 9 is past the halfway point and out of range.
    std::vector<std::string> texts = {
        "12345.678901234567", "-12345.678901234567", "0.10000000000000001", "0.30000000000000004",
        "42000.120000000001", "99999.999999999999", "4503599627370496.5", "4503599627370497.5",
        "-4503599627370496.5", "4503599627370496.4999", "4503599627370496.5001", "9007199254740993.0",
        "9007199254740992.5", "1125899906842624.0", "1125899906842624.0000001", "1125899906842623.9999999",
        "0.5000000000000000001", "1.0000000000000002", "1.00000000000000011", "0.99999999999999994",
        "12345678901234567e-21", "12345678901234567e-22", "1.2345678901234567e-5", "1.2345678901234567e5",
        "9999999999999999999e-1", "9999999999999999999e-21", "18446744073709551615e-10",
        "2.2250738585072011e-308", "2.2250738585072012e-308", "4.9406564584124654e-324",
        "2.4703282292062328e-324", "1.7976931348623158e308", "1.7976931348623159e308", "7.2057594037927933e16",
        "3.0000000000000004e-3", "0.000012345678901234567"};
    // The integer path does take a full-precision price (and leaves a tie).
    double price = 0;
    // The arguments are the digits as a whole number, how many of them follow the point, the sign
    // and the result: 12345678901234567 with 12 decimals is 12345.678901234567. The second call is
    // 4503599627370496.5, a tie, and false means that another path has to read it.
    EXPECT_TRUE(exact_long_decimal(12345678901234567, 12, false, price));
    EXPECT_EQ(price, 12345.678901234567);
    EXPECT_FALSE(exact_long_decimal(45035996273704965, 1, false, price));
    XorShift next{0x2545F4914F6CDD1DULL};
    for (int i = 0; i < 20000; ++i) {
        // 16 to 19 digits, the point anywhere within them or in front.
        const std::uint64_t digits = 16 + next(4);
        std::string t;
        // The first digit is 1 to 9, so the number of significant digits is the one drawn and no
        // text starts with a needless zero.
        for (std::uint64_t d = 0; d < digits; ++d) t += static_cast<char>('0' + (d == 0 ? 1 + next(9) : next(10)));
        // This counts the digits behind the point, from 1 to all of them. With 16 digits and a
        // draw of 16 the point lands in front, and the next step adds the 0 that JSON demands
        // there. The sign has to come last, or it would hide a leading point from that check.
        const std::uint64_t point = 1 + next(digits);
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(digits - point), '.');
        if (t.front() == '.') t.insert(t.begin(), '0');
        if (next(2) == 0) t.insert(t.begin(), '-');
        texts.push_back(std::move(t));
    }
    std::istringstream lines(python_double_bits(texts));
    std::size_t i = 0;
    int failures = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        // Guards the index if the reference gives more lines than there are texts; the count after
        // the loop catches too few.
        ASSERT_LT(i, texts.size());
        const std::string& t = texts[i];
        double wanted = 0;
        const auto full = std::from_chars(t.data(), t.data() + t.size(), wanted);
        double one = 0;
        const auto read = parse_double(t, one);
        // The number stands twice, so the bulk reader meets it once before a comma and once before
        // the closing bracket. The second value is the one compared.
        const std::string array = "[" + t + "," + t + "]";
        json::Reader reader(array);
        json::Reader::NumberValue bulk[2];
        const bool in_bulk = reader.read_plain_number_array(bulk, 2);
        if (full.ec != std::errc{}) {
            // Out of range: the single reader says so; the bulk reader leaves it to the general one.
            if (read.ec != full.ec || in_bulk) ADD_FAILURE() << t;
            continue;
        }
        // Bits are compared instead of values, which also tells -0.0 from 0.0 and gives the same
        // form as the lines from Python.
        const std::string want = hex_u64(std::bit_cast<std::uint64_t>(wanted));
        const bool ok = want == line && read.ec == std::errc{} && read.ptr == t.data() + t.size() &&
                        hex_u64(std::bit_cast<std::uint64_t>(one)) == want && in_bulk &&
                        bulk[1].kind == json::Reader::NumberValue::Kind::Float &&
                        hex_u64(std::bit_cast<std::uint64_t>(bulk[1].f)) == want;
        // The order of the two conditions matters: the counter moves only for a failed text, so
        // each failure is counted but no more than ten are printed.
        if (!ok && ++failures <= 10)
            ADD_FAILURE() << t << ": python " << line << ", from_chars " << want << ", read "
                          << hex_u64(std::bit_cast<std::uint64_t>(one)) << ", in bulk "
                          << (in_bulk ? hex_u64(std::bit_cast<std::uint64_t>(bulk[1].f)) : std::string("refused"));
    }
    EXPECT_EQ(i, texts.size());
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

TEST(AnyValue, TinyNumbersReadAsZeroHugeOnesFail) {
    // Too small is not an error: the nearest double is zero. The pieces of the last text join into
    // one decimal without an exponent, so its size shows only in the position of its digit. Since
    // 0.0 equals -0.0, the comparison below does not check the sign of -1e-400.
    for (const char* doc : {"1e-400", "-1e-400", "0.0000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000"
                                                 "00001"}) {
        auto v = json::read_document<nlohmann::json>(doc);
        ASSERT_TRUE(v) << doc << ": " << v.error().text();
        EXPECT_EQ(v->get<double>(), 0.0);
    }
    // The exponent alone does not decide: 1000e306 and 0.001e312 are both 1e309, above the largest
    // double of about 1.8e308, although 306 on its own would fit.
    for (const char* doc : {"1e400", "-1e309", "1000e306", "0.001e312"}) {
        auto v = json::read_document<nlohmann::json>(doc);
        ASSERT_FALSE(v) << doc;
        EXPECT_EQ(v.error().message, "number out of range") << doc;
    }
}

// Short decimals (the prices of a snapshot) are read by a quick exact path;
// every number must still read as the nearest double, as Python's float()
// gives it: around that path's limits (19 digits, 2^53, 10^22), negative
// zero, leading zeros, exponents in both letter cases and with signs.
TEST(AnyValue, NumbersReadAsTheNearestDouble) {
    // These go straight to parse_double and not through the JSON reader, which would refuse the
    // leading zeros of 00000000000000000001.5. The pairs sit on both sides of a limit:
    // 9007199254740992 is 2^53 and the next whole number is no double, and 1e22 is the last power
    // of ten that a double holds exactly.
    std::vector<std::string> texts = {"0", "-0", "0.0", "-0.0", "1", "0.1", "0.3", "42000.12", "-2.5e-3",
                                      "9007199254740992", "9007199254740993", "9007199254740993.0",
                                      "9007199254740991.5", "1e22", "1e23", "1.5e22", "123456789e-22",
                                      "123456789e-23", "1234567890123456789", "12345678901234567890",
                                      "0.0000000000000000001", "00000000000000000001.5", "1E5", "1e+5", "1e-5",
                                      "4.9406564584124654e-324", "2.2250738585072014e-308", "1.7976931348623157e308",
                                      "0.1e1", "100e-2", "3.141592653589793", "2.718281828459045235360287"};
    XorShift next{0x853C49E6748FEA9BULL};
    for (int i = 0; i < 100000; ++i) {
        std::string t = next(5) == 0 ? "-" : "";
        // Up to 17 digits in front of the point and up to 8 behind it make as many as 25, so the
        // texts fall on both sides of the 19-digit limit. The first digit may be 0 here.
        const std::uint64_t int_digits = 1 + next(17);
        for (std::uint64_t d = 0; d < int_digits; ++d) t += static_cast<char>('0' + next(10));
        if (next(3) != 0) {
            t += '.';
            const std::uint64_t frac_digits = 1 + next(8);
            for (std::uint64_t d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + next(10));
        }
        if (next(4) == 0) {
            t += next(2) == 0 ? 'e' : 'E';
            // Three equal choices: no sign, minus or plus. The exponent that follows runs from 0
            // to 29 and so passes 22 in both directions.
            const std::uint64_t sign = next(3);
            if (sign == 1) t += '-';
            if (sign == 2) t += '+';
            t += std::to_string(next(30));
        }
        texts.push_back(std::move(t));
    }
    std::istringstream lines(python_double_bits(texts));
    std::size_t i = 0;
    int failures = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        ASSERT_LT(i, texts.size());
        double value = 0;
        const auto res = parse_double(texts[i], value);
        // Stopping early counts as a failure even if the part that was read gives the right value.
        const bool whole = res.ec == std::errc{} && res.ptr == texts[i].data() + texts[i].size();
        if ((!whole || hex_u64(std::bit_cast<std::uint64_t>(value)) != line) && ++failures <= 10)
            ADD_FAILURE() << texts[i] << ": want bits " << line << ", got " << hex_u64(std::bit_cast<std::uint64_t>(value));
    }
    // If the Python reference could not be run, the loop above has no lines and does nothing; this
    // count keeps the test from passing in that case.
    EXPECT_EQ(i, texts.size());
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tolvek
