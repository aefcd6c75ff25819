// The records of the release check, the fraud-proof queue and the saved
// benchmark result: their exact JSON forms and what their readers refuse.
#include "bench_records.hpp"
#include "fraud_proof_records.hpp"
#include "release_info.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// Gives the whole error text including line and column. If the text is accepted, the non-fatal
// check records the failure and an empty string is returned, so a caller looping over cases goes
// on to the next.
template <class T>
std::string read_error(std::string_view text) {
    auto read = json::read_document<T>(text);
    EXPECT_FALSE(read) << text;
    return read ? std::string() : read.error().text();
}

// ---- ReleaseInfo --------------------------------------------------------------------

TEST(ReleaseInfoRecord, ReadsTheFiveTextsAndTheOptionalMembers) {
    // With just the five required texts present, the three optional members stay empty instead of
    // becoming zero or an empty string.
    auto five = read_release_info(
        R"({"latest":"2.2.0","minimum":"2.0.0","channel":"linux-x86_64","download_url":"https://d/x","sha256":"ab"})");
    ASSERT_TRUE(five) << five.error().text();
    EXPECT_EQ(five->latest, "2.2.0");
    EXPECT_FALSE(five->rollout_pct || five->size_bytes || five->notes);

    // Members may come in any order, and unknown ones are skipped even when their value is nested,
    // as with the signature here. A null optional member reads as absent, and an empty string is a
    // valid value for a required text.
    auto extra = read_release_info(
        R"({"notes":null,"size_bytes":1048576,"signature":{"k":[1]},"latest":"","minimum":"m","channel":"c",)"
        R"("download_url":"u","sha256":"s","date":"2026-01-01"})");
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(extra->latest, "");
    EXPECT_EQ(extra->size_bytes, 1048576u);
    EXPECT_FALSE(extra->notes);

    // A record may also be an array, read by position in the order in which the members are
    // written. The sixth place is rollout_pct, so the null leaves that empty and 1024 lands in
    // size_bytes.
    auto array = read_release_info(R"(["l","m","c","u","s",null,1024,"n"])");
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->rollout_pct);
    EXPECT_EQ(array->size_bytes, 1024u);
    EXPECT_EQ(array->notes, "n");
    // Optional places at the end may be left out: seven elements fill rollout_pct and size_bytes,
    // and notes stays absent.
    auto seven = read_release_info(R"(["l","m","c","u","s",5,6])");
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->rollout_pct, 5u);

    // The notes contain quotes, so the round trip also covers escaping. The pretty form checked
    // after it fixes the member order and the indentation of two spaces.
    ReleaseInfo info{"2.2.0", "2.0.0", "linux", "https://d/x", "ab", 50, 10, "notes \"q\""};
    auto back = read_release_info(json::to_compact(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);
    EXPECT_EQ(json::to_pretty(info),
              "{\n  \"latest\": \"2.2.0\",\n  \"minimum\": \"2.0.0\",\n  \"channel\": \"linux\",\n"
              "  \"download_url\": \"https://d/x\",\n  \"sha256\": \"ab\",\n  \"rollout_pct\": 50,\n"
              "  \"size_bytes\": 10,\n  \"notes\": \"notes \\\"q\\\"\"\n}");
}

// Positions are part of the expected text, so these cases also pin where the reader stops. A
// missing member is noticed at the closing brace: the first text is 60 characters long and reports
// column 60. A repeated member is noticed at the end of its second key, column 22, before its
// value is read.
TEST(ReleaseInfoRecord, RefusesWhatIsNotARelease) {
    // When several members are missing, the first in record order is named, as with latest in the
    // second case. 4294967296 is 2^32, one more than a u32 can hold. A ninth array element is
    // refused where it begins, column 30, and text after a complete document is refused too,
    // though the space before it is skipped.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"latest":"l","minimum":"m","download_url":"u","sha256":"s"})",
         "missing field `channel` at line 1 column 60"},
        {R"({"channel":"c","download_url":"u","sha256":"s"})", "missing field `latest` at line 1 column 47"},
        {R"({"latest":null,"minimum":"m","channel":"c","download_url":"u","sha256":"s"})",
         "invalid type: null, expected a string at line 1 column 14"},
        {R"({"latest":"l","minimum":"m","channel":"c","download_url":"u","sha256":"s","size_bytes":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 89"},
        {R"({"latest":"l","minimum":"m","channel":"c","download_url":"u","sha256":"s","rollout_pct":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
        {R"({"latest":"l","minimum":"m","channel":"c","download_url":"u","sha256":"s","rollout_pct":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 91"},
        {R"({"latest":"l","latest":"l"})", "duplicate field `latest` at line 1 column 22"},
        {R"(["l","m","c","u"])", "invalid length 4, expected struct ReleaseInfo with 8 elements at line 1 column 17"},
        {R"(["l","m","c","u","s",1,2,"n","x"])", "trailing characters at line 1 column 30"},
        {"null", "invalid type: null, expected struct ReleaseInfo at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct ReleaseInfo at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct ReleaseInfo at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["l","m","c","u","s"] x)", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto read = read_release_info(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
}

// ---- fraud-proof queue ------------------------------------------------------------------

TEST(FraudProofEntry, ReadsTheRequiredMembersAndWritesAllFourteen) {
    // Holds the seven required members of an entry and one unknown member. The checks below show
    // that what is left out becomes empty, or 0 for the two counters, and is then written out
    // explicitly. The unknown member is not kept, so reading and saving a queue drops it.
    auto saved = json::read_document<Saved>(
        R"({"v":1,"entries":[{"verification_id":"v1","task_id":"t1","task":"T-CORE@1","input_hash":"ih",)"
        R"("checker_output_hash":"oh","created_ms":1700000000000,"state":"pending","unknown":{"a":1}}]})");
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_EQ(saved->entries.size(), 1u);
    const Entry& e = saved->entries[0];
    EXPECT_FALSE(e.package || e.proof_id || e.status || e.code || e.done_ms);
    EXPECT_EQ(e.attempts, 0u);
    EXPECT_EQ(e.next_ms, u128{0});
    EXPECT_EQ(saved_queue_json(*saved),
              "{\n"
              "  \"v\": 1,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"verification_id\": \"v1\",\n"
              "      \"task_id\": \"t1\",\n"
              "      \"task\": \"T-CORE@1\",\n"
              "      \"package\": null,\n"
              "      \"input_hash\": \"ih\",\n"
              "      \"checker_output_hash\": \"oh\",\n"
              "      \"created_ms\": 1700000000000,\n"
              "      \"state\": \"pending\",\n"
              "      \"attempts\": 0,\n"
              "      \"next_ms\": 0,\n"
              "      \"proof_id\": null,\n"
              "      \"status\": null,\n"
              "      \"code\": null,\n"
              "      \"done_ms\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    // An empty list is written as [] on one line, even in the pretty form.
    EXPECT_EQ(saved_queue_json(Saved{1, {}}), "{\n  \"v\": 1,\n  \"entries\": []\n}");
}

TEST(FraudProofEntry, RoundTripsEveryMemberAndState) {
    for (EntryState state : {EntryState::Pending, EntryState::Submitted, EntryState::Failed}) {
        // The times lie beyond 64 bits, and (1 << 90) + 1 would lose its last digit if it ever
        // passed through a double. Every optional member is filled, so none can be lost unnoticed.
        Entry e{"v", "t", "T-ECHO@1", "T-ECHO@1", "i", "o", u128{1} << 70, state, 3, (u128{1} << 90) + 1,
                "p-1", "accepted", "TN-2001", u128{1} << 65};
        // The same entry is stored twice: the queue format neither merges nor refuses duplicates.
        Saved saved{1, {e, e}};
        std::string text = saved_queue_json(saved);
        auto back = json::read_document<Saved>(text);
        ASSERT_TRUE(back) << back.error().text();
        // Comparing the records shows that reading lost nothing, and comparing the texts shows
        // that saving again changes no byte. The last check ties the state word in the file to the
        // function that names the states.
        EXPECT_EQ(*back, saved);
        EXPECT_EQ(saved_queue_json(*back), text);
        EXPECT_NE(text.find("\"state\": \"" + std::string(entry_state_word(state)) + "\""), std::string::npos);
    }
}

TEST(FraudProofEntry, StatesAndTheirFaults) {
    // The text stops after a comma, so the helper can append any state value, valid or not, and
    // close the object.
    const std::string head =
        R"({"verification_id":"v","task_id":"t","task":"k","input_hash":"i","checker_output_hash":"o","created_ms":1,)";
    auto state_of = [&](std::string_view state) { return json::read_document<Entry>(head + "\"state\":" + std::string(state) + "}"); };
    // A state may also be an object with one key and a null value. It is read as the same state
    // but written back as a plain string, so this form does not survive a save.
    auto object_form = state_of(R"({"submitted": null})");
    ASSERT_TRUE(object_form) << object_form.error().text();
    EXPECT_EQ(object_form->state, EntryState::Submitted);
    EXPECT_NE(json::to_compact(*object_form).find("\"state\":\"submitted\""), std::string::npos);

    // State words are case-sensitive, and the object form accepts nothing but null as its value.
    // These cases compare the message alone, which carries no position, so the long head needs no
    // column counting.
    struct Case {
        std::string state, error;
    } cases[] = {
        {R"("done")", "unknown variant `done`, expected one of `pending`, `submitted`, `failed`"},
        {R"("Pending")", "unknown variant `Pending`, expected one of `pending`, `submitted`, `failed`"},
        {"5", "expected value"},
        {"null", "expected value"},
        {R"({"failed": 1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"later": null})", "unknown variant `later`, expected one of `pending`, `submitted`, `failed`"},
    };
    for (const auto& c : cases) {
        auto read = state_of(c.state);
        ASSERT_FALSE(read) << c.state;
        EXPECT_EQ(read.error().message, c.error) << c.state;
    }
    // Cutting the final comma and adding a brace gives a valid object without a state. It is as
    // long as the head, 106 characters, which is the column reported.
    EXPECT_EQ(read_error<Entry>(head.substr(0, head.size() - 1) + "}"),
              "missing field `state` at line 1 column 106");
}

TEST(FraudProofEntry, NumbersAndForms) {
    const std::string base =
        R"({"verification_id":"v","task_id":"t","task":"k","input_hash":"i","checker_output_hash":"o","state":"failed",)";
    // The 128-bit times have their own number reader, with shorter messages than the u64 and u32
    // members of the other records. A sign, a leading zero and a quoted number are each refused.
    EXPECT_EQ(json::read_document<Entry>(base + R"("created_ms":-5})").error().message, "number out of range");
    EXPECT_EQ(json::read_document<Entry>(base + R"("created_ms":01})").error().message, "invalid number");
    EXPECT_EQ(json::read_document<Entry>(base + R"("created_ms":"1"})").error().message, "invalid number");
    // 36893488147419103232 is 2^65, too large for 64 bits. It must come back digit for digit, not
    // rounded or in exponent form.
    auto big = json::read_document<Entry>(base + R"("created_ms":1,"next_ms":36893488147419103232})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->next_ms, u128{1} << 65);
    EXPECT_NE(json::to_compact(*big).find("\"next_ms\":36893488147419103232"), std::string::npos);
    EXPECT_EQ(json::read_document<Entry>(base + R"("created_ms":1,"code":"a","code":"b"})").error().message,
              "duplicate field `code`");

    // In the array form the state is the eighth element and the last required one. Eight elements
    // are therefore enough, and the six after it take their defaults. With seven, the state itself
    // is missing, and the error gives 7 as the length.
    auto eight = json::read_document<Entry>(R"(["v","t","k",null,"i","o",5,"pending"])");
    ASSERT_TRUE(eight) << eight.error().text();
    EXPECT_EQ(eight->created_ms, u128{5});
    EXPECT_EQ(json::read_document<Entry>(R"(["v","t","k",null,"i","o",5])").error().message,
              "invalid length 7, expected struct Entry with 14 elements");
    // Three elements are given, yet the error says 4. The optional package at index 3 may be
    // absent and is passed over, so the reader first fails at input_hash, index 4, and reports
    // that index.
    EXPECT_EQ(json::read_document<Entry>(R"(["v","t","k"])").error().message,
              "invalid length 4, expected struct Entry with 14 elements");
    // The entries member must be present and be a list. Neither a missing member nor a null stands
    // for an empty queue.
    EXPECT_EQ(json::read_document<Saved>(R"({"v":1})").error().message, "missing field `entries`");
    EXPECT_EQ(json::read_document<Saved>(R"({"v":1,"entries":null})").error().message,
              "invalid type: null, expected a sequence");
}

// ---- benchmark report and verdict --------------------------------------------------------

SavedBench sample_bench() {
    // A base record with the optional hardware members left empty, so each test sets just those it
    // needs and the others show up as null. The verdict starts as pending with a reason.
    SavedBench saved;
    saved.report.version = "tolvek-bench-v1";
    saved.report.app_version = "2.1.0";
    saved.report.at_ms = 1700000000123;
    saved.report.cores = 16;
    saved.report.items = {{"sha256", 812, "aa"}, {"tcore", 1500, "bb"}};
    saved.server.value = ServerVerdict::Pending{"not_linked"};
    return saved;
}

TEST(SavedBenchRecord, IsWrittenInItsExactPrettyForm) {
    auto saved = sample_bench();
    // Two of the four optional members are filled and two stay empty, so the expected text shows
    // both forms: a value, and a null that is written instead of leaving the member out.
    saved.report.cpu = "AMD Ryzen 9";
    saved.report.ram_gb = 64;
    EXPECT_EQ(saved_bench_json(saved),
              "{\n"
              "  \"report\": {\n"
              "    \"version\": \"tolvek-bench-v1\",\n"
              "    \"app_version\": \"2.1.0\",\n"
              "    \"at_ms\": 1700000000123,\n"
              "    \"cpu\": \"AMD Ryzen 9\",\n"
              "    \"cores\": 16,\n"
              "    \"ram_gb\": 64,\n"
              "    \"gpu_model\": null,\n"
              "    \"vram_gb\": null,\n"
              "    \"items\": [\n"
              "      {\n"
              "        \"id\": \"sha256\",\n"
              "        \"measured_ms\": 812,\n"
              "        \"output_hash\": \"aa\"\n"
              "      },\n"
              "      {\n"
              "        \"id\": \"tcore\",\n"
              "        \"measured_ms\": 1500,\n"
              "        \"output_hash\": \"bb\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"server\": {\n"
              "    \"state\": \"pending\",\n"
              "    \"reason\": \"not_linked\"\n"
              "  }\n"
              "}");
    saved.report.items.clear();
    // The list is the last member of the report, so a line break follows it and not a comma.
    EXPECT_NE(saved_bench_json(saved).find("\"items\": []\n"), std::string::npos);

    // The helper writes one member into an object that the caller has already opened and must
    // close itself. It takes its indentation from the writer.
    json::Writer w(true);
    w.begin_object();
    json_pretty_cores_field(w, 8);
    w.end_object();
    EXPECT_EQ(w.str(), "{\n  \"cores\": 8\n}");
}

TEST(SavedBenchRecord, EveryVerdictRoundTripsByteForByte) {
    // The table has each verdict kind, with and without a tier where one is optional. An empty
    // reason must stay an empty string, and the last reason holds a quote, a line break and a
    // backslash, which all need escaping.
    const std::vector<ServerVerdict> verdicts = {
        {ServerVerdict::Pending{"not_linked"}},  {ServerVerdict::Pending{""}},
        {ServerVerdict::Verified{"gold"}},       {ServerVerdict::Verified{std::nullopt}},
        {ServerVerdict::Mismatch{"bronze"}},     {ServerVerdict::Mismatch{std::nullopt}},
        {ServerVerdict::Pending{"q\"\n\\"}},
    };
    for (const auto& verdict : verdicts) {
        auto saved = sample_bench();
        saved.server = verdict;
        saved.report.gpu_model = "RTX";
        saved.report.vram_gb = 2048;
        // All 128 bits set is the largest time the type can hold, so a reader that overflows on
        // the last digit would fail here.
        saved.report.at_ms = ~u128{0};
        std::string text = saved_bench_json(saved);
        auto back = json::read_document<SavedBench>(text);
        ASSERT_TRUE(back) << back.error().text() << "\n" << text;
        EXPECT_EQ(*back, saved);
        EXPECT_EQ(saved_bench_json(*back), text);
        // The compact form reads back the same as well.
        auto compact = json::read_document<SavedBench>(json::to_compact(saved));
        ASSERT_TRUE(compact);
        EXPECT_EQ(*compact, saved);
    }
}

TEST(SavedBenchRecord, TheReportReadsItsObjectAndArrayForms) {
    // The four optional hardware members may be left out and an unknown one is ignored, but items
    // has to be present even when it is empty.
    auto object = json::read_document<BenchReport>(
        R"({"version":"v","app_version":"a","at_ms":1,"cores":2,"items":[],"extra":true})");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_FALSE(object->cpu || object->ram_gb || object->gpu_model || object->vram_gb);
    EXPECT_TRUE(object->items.empty());

    // By position the order is version, app_version, at_ms, cpu, cores, ram_gb, gpu_model,
    // vram_gb, items. The array form also works one level down, where each item is id, time and
    // hash.
    auto array = json::read_document<BenchReport>(R"(["v","a",1,null,2,null,null,null,[["i",3,"h"]]])");
    ASSERT_TRUE(array) << array.error().text();
    ASSERT_EQ(array->items.size(), 1u);
    EXPECT_EQ(array->items[0], (BenchItem{"i", 3, "h"}));

    // The report's array form needs all nine places. Seven elements already fail at the optional
    // vram_gb, index 7, whereas the queue entry above lets an optional place be absent. Any tenth
    // element counts as trailing text.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"version":"v","app_version":"a","at_ms":1,"cores":2})", "missing field `items` at line 1 column 53"},
        {R"({"version":"v","app_version":"a","at_ms":1,"cores":2,"items":null})",
         "invalid type: null, expected a sequence at line 1 column 65"},
        {R"({"version":"v","app_version":"a","at_ms":-1,"cores":2,"items":[]})",
         "number out of range at line 1 column 42"},
        {R"({"version":"v","app_version":"a","at_ms":1.5,"cores":2,"items":[]})",
         "expected `,` or `}` at line 1 column 43"},
        {R"({"version":"v","app_version":"a","at_ms":1,"cores":-2,"items":[]})",
         "invalid value: integer `-2`, expected u64 at line 1 column 53"},
        {R"(["v","a",1,null,2,null,null,null])",
         "invalid length 8, expected struct BenchReport with 9 elements at line 1 column 33"},
        {R"(["v","a",1,null,2,null,null])",
         "invalid length 7, expected struct BenchReport with 9 elements at line 1 column 28"},
        {R"(["v","a",1,null,2,null,null,null,[],5])", "trailing characters at line 1 column 37"},
        {R"({"version":"v","app_version":"a","at_ms":1,"cores":2,"items":[["i",3]]})",
         "invalid length 2, expected struct BenchItem with 3 elements at line 1 column 69"},
    };
    for (const auto& c : cases) {
        // The time 1.5 fails in its own way: the reader takes the 1 as a whole number and then
        // meets the point at column 43, where it expects a comma or a brace. A negative time is
        // refused at its minus sign, column 42, but a negative core count after its last digit,
        // column 53.
        EXPECT_EQ(read_error<BenchReport>(c.text), c.error) << c.text;
    }
    // A 128-bit time reads and writes unchanged.
    auto big = json::read_document<BenchReport>(
        R"({"version":"v","app_version":"a","at_ms":36893488147419103232,"cores":2,"items":[]})");
    ASSERT_TRUE(big);
    EXPECT_NE(json::to_compact(*big).find("\"at_ms\":36893488147419103232"), std::string::npos);
}

TEST(SavedBenchRecord, TheVerdictReaderFollowsItsTag) {
    auto verdict = [](std::string_view text) { return json::read_document<ServerVerdict>(text); };
    // The state decides how the other members are read, yet it may come last. The reason seen
    // before it has to be held until the kind is known, and the unknown member is dropped.
    auto pending = verdict(R"({"reason":"offline","x":[1],"state":"pending"})");
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_EQ(*pending, (ServerVerdict{ServerVerdict::Pending{"offline"}}));
    // A verified verdict without a tier is complete. It is written back with an explicit null, so
    // a missing tier and a null tier become the same text after one save.
    auto verified = verdict(R"({"state":"verified"})");
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, (ServerVerdict{ServerVerdict::Verified{std::nullopt}}));
    json::Writer w;
    json::write_value(w, *verified);
    EXPECT_EQ(w.str(), R"({"state":"verified","tier":null})");
    // In the array form the state comes first and the content of the verdict follows it.
    auto mismatch = verdict(R"(["mismatch","silver"])");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(*mismatch, (ServerVerdict{ServerVerdict::Mismatch{"silver"}}));
    auto null_tier = verdict(R"(["verified",null])");
    ASSERT_TRUE(null_tier);
    EXPECT_EQ(*null_tier, (ServerVerdict{ServerVerdict::Verified{std::nullopt}}));

    // Faults in the tag are reported where they occur: a repeated state at its second key, column
    // 26, and a number as state at column 10. The content is checked after the whole value has
    // been read, so a repeated reason or a null reason points at the end of the text, columns 45
    // and 33.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"state":"Verified"})",
         "unknown variant `Verified`, expected one of `pending`, `verified`, `mismatch` at line 1 column 19"},
        {"{}", "missing field `state` at line 1 column 2"},
        {"[]", "missing field `state` at line 1 column 2"},
        {R"({"state":"pending","state":"pending"})", "duplicate field `state` at line 1 column 26"},
        {R"({"state":"pending"})", "missing field `reason` at line 1 column 19"},
        {R"({"state":"pending","reason":"a","reason":"b"})", "duplicate field `reason` at line 1 column 45"},
        {R"({"state":"verified","tier":"a","tier":"b"})", "duplicate field `tier` at line 1 column 42"},
        {R"({"state":"verified","tier":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
        {R"({"reason":null,"state":"pending"})", "invalid type: null, expected a string at line 1 column 33"},
        {R"({"state":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        {R"("pending")",
         "invalid type: string \"pending\", expected internally tagged enum ServerVerdict at line 1 column 9"},
        {R"(["pending"])",
         "invalid length 0, expected struct variant ServerVerdict::Pending with 1 element at line 1 column 11"},
        {R"(["mismatch","a","b","c"])", "invalid length 3, expected 1 element in sequence at line 1 column 24"},
        {R"(["verified","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 20"},
    };
    // For arrays the reported length leaves out the state: ["pending"] has length 0, and
    // ["mismatch","a","b","c"] has length 3. An empty object and an empty array both lack the
    // state, and a bare string is not accepted as a short form.
    for (const auto& c : cases) {
        auto read = verdict(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
}

TEST(SavedBenchRecord, TheSavedRecordNeedsBothMembers) {
    // A report without a verdict is refused instead of being taken as pending, so whoever saves a
    // result must always give it a verdict.
    EXPECT_EQ(json::read_document<SavedBench>(R"({"report":["v","a",1,null,2,null,null,null,[]]})").error().message,
              "missing field `server`");
    // The array form works at each level at once: the record, the report and the verdict are all
    // arrays here, in the order report, then server. With the second element gone the length is 1,
    // and no default is filled in.
    auto array = json::read_document<SavedBench>(R"([["v","a",1,null,2,null,null,null,[]],["pending","x"]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->server, (ServerVerdict{ServerVerdict::Pending{"x"}}));
    EXPECT_EQ(json::read_document<SavedBench>(R"([["v","a",1,null,2,null,null,null,[]]])").error().message,
              "invalid length 1, expected struct SavedBench with 2 elements");
}

}  // namespace
}  // namespace tolvek
