// Market snapshot verification over documents built and signed by the
// independent Python signer (core/tests/reference/snapshot_sign.py): every
// fault the verification names, with its exact message and node error code,
// and the documents that verify.
#include "snapshot.hpp"

#include "crypto.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "runner.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/python_reference.hpp"
#include "support/scratch.hpp"

namespace tolvek {
namespace {

// Documents are kept as raw text under their case name, not as parsed values, so the same bytes
// can go both to the JSON reader and to the reader that works straight from text. An empty map
// means that the signer did not run.
struct Fixtures {
    std::string public_key;
    std::string other_public_key;
    std::map<std::string, std::string> documents;
};

// Generated once per test program run.
const Fixtures& fixtures() {
    // The lambda runs on the first call and its result stays in a static, so the references and
    // string views that tests take from it remain valid until the program ends. A failed run is
    // kept as well: later calls get the same empty Fixtures and do not start Python again.
    static const Fixtures loaded = [] {
        Fixtures f;
        test::ScratchDir dir;
        const auto file = dir / "cases.json";
        if (test::run_python_reference("snapshot_sign.py", {"cases", file.string()}) != 0) return f;
        const auto doc = nlohmann::json::parse(test::read_file(file));
        f.public_key = doc["public_key"].get<std::string>();
        f.other_public_key = doc["other_public_key"].get<std::string>();
        // Each case is a JSON string that holds a whole document. This outer parse therefore
        // leaves the inner spelling alone, such as a repeated member, "-0" or an exponent, which a
        // nested JSON value would have lost.
        for (const auto& [name, text] : doc["cases"].items()) f.documents[name] = text.get<std::string>();
        return f;
    }();
    return loaded;
}

// The document parsed by the node's own JSON reader.
nlohmann::json parse(const std::string& name) {
    const auto& docs = fixtures().documents;
    const auto it = docs.find(name);
    if (it == docs.end()) {
        ADD_FAILURE() << "the signer made no document " << name;
        // This makes a JSON null, not a null pointer. ADD_FAILURE records the failure but does not
        // stop the test, so the caller still needs a value to go on with.
        return nullptr;
    }
    auto value = json::read_document<nlohmann::json>(it->second);
    if (!value) {
        ADD_FAILURE() << name << ": " << value.error().text();
        return nullptr;
    }
    return *value;
}

// Reads an already parsed document with the generated test key as the only pinned key. The view in
// pinned points into the static Fixtures, so it does not dangle.
std::expected<MarketSnapshot, SnapshotError> verify(const nlohmann::json& document) {
    const std::string_view pinned[] = {fixtures().public_key};
    return read_snapshot(document, pinned);
}

// The outcome of a reading as one comparable text: the error's variant and
// message, or every member of the snapshot (doubles by their bits).
std::string outcome_text(const std::expected<MarketSnapshot, SnapshotError>& r) {
    // The position is the index of the error's alternative in SnapshotError, which the fault table
    // also uses. The form "error N message" matters: the byte-level test cuts the first two words
    // out of it to count the kinds of error it reached.
    if (!r) return "error " + std::to_string(r.error().position()) + " " + message(r.error());
    const SnapshotPayload& p = r->payload;
    std::string out = p.format + "|" + p.snapshot_id + "|" + p.market + "|" + std::string(trade_style_name(p.style)) +
                      "|" + std::to_string(p.as_of) + "|" + p.source + "|" + std::to_string(p.candle_count) + "|" +
                      std::to_string(p.first_ts) + "|" + std::to_string(p.last_ts) + "|" + p.candle_hash + "|" +
                      r->signer_public_key + "|";
    // Bits are compared because == on doubles would hide differences: 0.0 equals -0.0, and a NaN
    // does not equal itself. Written as hex of the 64-bit pattern, two values give the same text
    // exactly when they are the same bits.
    const auto bits = [](double v) { return hex_u64(std::bit_cast<std::uint64_t>(v)); };
    // Absent positioning adds nothing after the last "|", while positioning of two zeros adds two
    // hex numbers, so the two cases give different texts.
    if (p.positioning) out += bits(p.positioning->funding_rate) + "," + bits(p.positioning->oi_change_pct);
    for (const Candle& c : r->candles)
        out += "|" + std::to_string(c.ts) + "," + bits(c.open) + "," + bits(c.high) + "," + bits(c.low) + "," +
               bits(c.close) + "," + bits(c.volume);
    return out;
}

// The document parsed whole by the node's reader, then verified.
std::expected<MarketSnapshot, SnapshotError> verify_parsed(std::string_view text,
                                                          std::span<const std::string_view> pinned) {
    auto document = json::read_document<nlohmann::json>(text);
    // A syntax error becomes the Json alternative, at position 0, with the reader's own text. The
    // outcome can then be compared with what read_snapshot_text reports for the same bytes,
    // including where the error was found.
    if (!document) return std::unexpected(SnapshotError{SnapshotError::Json{document.error().text()}});
    return read_snapshot(*document, pinned);
}

// A generated document verified both ways: from its parsed value and
// straight from its bytes. The two must agree; the parsed one is returned.
std::expected<MarketSnapshot, SnapshotError> verify_named(const std::string& name) {
    const std::string_view pinned[] = {fixtures().public_key};
    // For an unknown name parse has already recorded the failure and handed back null, so the
    // lookup below only has to avoid dereferencing end(). The comparison uses EXPECT, so a
    // disagreement is reported and the caller still gets a result to check.
    auto from_tree = verify(parse(name));
    const auto it = fixtures().documents.find(name);
    if (it != fixtures().documents.end()) {
        EXPECT_EQ(outcome_text(read_snapshot_text(it->second, pinned)), outcome_text(from_tree))
            << name << ": reading the bytes differs from reading the parsed document";
    }
    return from_tree;
}

// Tests that need generated documents use this fixture; the SnapshotPieces tests further down do
// without it, so they still run where Python is not available.
class SnapshotVerification : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so a missing signer
        // shows up as this one message and not as a string of failed lookups.
        ASSERT_FALSE(fixtures().documents.empty()) << "the Python snapshot signer did not run";
    }
};

// ---- documents that verify ----------------------------------------------------------

TEST_F(SnapshotVerification, ValidDocumentGivesTheSnapshot) {
    const auto snapshot = verify_named("valid");
    ASSERT_TRUE(snapshot) << message(snapshot.error());
    const SnapshotPayload& p = snapshot->payload;
    EXPECT_EQ(p.format, "tolvek-snapshot-v1");
    EXPECT_EQ(p.market, "BTC-USD");
    EXPECT_EQ(p.style, TradeStyle::Swing);
    EXPECT_EQ(p.source, "test-feed");
    EXPECT_EQ(p.candle_count, 40);
    EXPECT_EQ(p.first_ts, 1700000000000);
    // The 40 candles are one hour apart, so the last starts 39 steps after the first: 39 * 3600000
    // = 140400000 ms, which gives 1700140400000.
    EXPECT_EQ(p.last_ts, 1700000000000 + 39 * 3600000LL);
    EXPECT_EQ(p.as_of, p.last_ts);
    EXPECT_EQ(p.snapshot_id.size(), 32u);
    EXPECT_EQ(p.candle_hash.size(), 64u);
    ASSERT_TRUE(p.positioning);
    EXPECT_EQ(p.positioning->funding_rate, 0.0001);
    EXPECT_EQ(p.positioning->oi_change_pct, -0.0325);
    ASSERT_EQ(snapshot->candles.size(), 40u);
    EXPECT_EQ(snapshot->candles.front().ts, 1700000000000);
    EXPECT_EQ(snapshot->candles.front().open, 42000.0);
    EXPECT_EQ(snapshot->signer_public_key, fixtures().public_key);
    // The hashes the signer computed are the ones the node computes.
    EXPECT_EQ(snapshot_candle_hash(p.market, p.style, p.positioning, snapshot->candles), p.candle_hash);
    // Both recomputations start from values that were read out of the document. If a double lost a
    // bit or a string changed on the way in, the hash or the id would no longer match what the
    // signer wrote.
    EXPECT_EQ(snapshot_identity(p), p.snapshot_id);
}

// The loop sends each form through both readers with verify_named. The checks after it mostly
// parse and verify once more, since the agreement of the two readers has been established by then.
TEST_F(SnapshotVerification, OtherValidForms) {
    for (const char* name : {"valid_no_positioning", "valid_single_candle", "valid_day_style",
                             "valid_integer_prices", "valid_upper_signature", "valid_extra_top_level_member",
                             "valid_respelled", "valid_repeated_member", "valid_minus_zero_volume"}) {
        SCOPED_TRACE(name);
        const auto snapshot = verify_named(name);
        EXPECT_TRUE(snapshot) << message(snapshot.error());
    }
    const auto none = verify_named("valid_no_positioning");
    ASSERT_TRUE(none);
    // A null positioning must come back as an empty optional, not as a pair of zeros, because the
    // two hash differently.
    EXPECT_FALSE(none->payload.positioning);

    const auto day = verify(parse("valid_day_style"));
    ASSERT_TRUE(day);
    EXPECT_EQ(day->payload.style, TradeStyle::Day);
    // The two escapes are the UTF-8 bytes of one accented letter. The market text has to keep its
    // bytes through parsing and canonical encoding, or the signature would not hold.
    EXPECT_EQ(day->payload.market, "ETH-EUR \xc3\xa9");

    // Integer prices read as doubles; zero and negative prices are not judged here.
    const auto ints = verify(parse("valid_integer_prices"));
    ASSERT_TRUE(ints);
    ASSERT_EQ(ints->candles.size(), 2u);
    EXPECT_EQ(ints->candles[0].open, 100.0);
    EXPECT_EQ(ints->candles[1].open, 0.0);
    EXPECT_EQ(ints->candles[1].high, -1.0);

    // A volume written "-0" is the integer zero the signer signed.
    const auto zero = verify(parse("valid_minus_zero_volume"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->candles[1].volume, 0.0);
    // The sign bit needs its own check because -0.0 == 0.0 is true, so the comparison above would
    // accept either. The sign matters since the candle hash covers it.
    EXPECT_FALSE(std::signbit(zero->candles[1].volume));

    // A member repeated in the payload counts once, and its last value is read.
    const auto repeated = verify(parse("valid_repeated_member"));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->payload.market, "BTC-USD");

    // The key text is kept as the document gave it; the signature may be upper case.
    const auto upper = verify(parse("valid_upper_signature"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->signer_public_key, fixtures().public_key);
}

TEST_F(SnapshotVerification, OnlyTheInjectedKeysArePinned) {
    // The document is correct in all respects, so the refusals below can come only from the list
    // of keys passed in.
    const auto document = parse("valid");
    // The build's own pinned keys never include the test key.
    EXPECT_FALSE(is_pinned_signer(fixtures().public_key, PINNED_SNAPSHOT_KEYS));
    const auto with_build_keys = read_snapshot(document, PINNED_SNAPSHOT_KEYS);
    ASSERT_FALSE(with_build_keys);
    EXPECT_EQ(message(with_build_keys.error()), "snapshot signed by a key that is not pinned");
    // An empty list pins nothing, so it refuses the document with the same KeyNotPinned
    // alternative; it does not mean that any signer will do.
    const auto with_no_keys = read_snapshot(document, std::span<const std::string_view>{});
    ASSERT_FALSE(with_no_keys);
    EXPECT_EQ(with_no_keys.error().position(), 2u);
    // Another pinned key beside the test key does not matter.
    const std::string_view two[] = {fixtures().other_public_key, fixtures().public_key};
    // The test key stands second, so this passes only if the search goes on after a first key that
    // does not match.
    EXPECT_TRUE(read_snapshot(document, two));
}

// ---- every fault, in the order the checks run --------------------------------------------

struct Fault {
    // Name of the case as the signer writes it; it is the key into Fixtures::documents.
    const char* document;
    std::size_t position;  // of the SnapshotError
    // Text of the SnapshotError alone. When the error is wrapped in a TaskError, "snapshot: "
    // comes in front of it.
    const char* message;
    const char* code;
};

// The rows follow the order of the checks, and a document must pass the stages before its own to
// give the expected error. That is why Malformed, position 1, appears in three places. For
// integers the size decides the message: a value above the int64 maximum that still fits 64
// unsigned bits is "out of range", while a larger one is read by the JSON library as a double and
// so "must be an integer". In positioning_other_member the count of two members is right, so the
// missing name is what gets reported.
const Fault faults[] = {
    // Structure and member types (Malformed, TN-5002).
    {"not_an_object", 1, "malformed snapshot: document must be an object", "TN-5002"},
    {"missing_payload", 1, "malformed snapshot: missing payload", "TN-5002"},
    {"payload_not_an_object", 1, "malformed snapshot: payload must be an object", "TN-5002"},
    {"payload_twelfth_member", 1, "malformed snapshot: payload must have exactly the tolvek-snapshot-v1 fields",
     "TN-5002"},
    {"payload_missing_source", 1, "malformed snapshot: payload must have exactly the tolvek-snapshot-v1 fields",
     "TN-5002"},
    {"style_capitalised", 1, "malformed snapshot: unknown style: Swing", "TN-5002"},
    {"style_number", 1, "malformed snapshot: style must be a string", "TN-5002"},
    {"positioning_number", 1, "malformed snapshot: positioning must be an object or null", "TN-5002"},
    {"positioning_empty", 1, "malformed snapshot: positioning may only have funding_rate, oi_change_pct", "TN-5002"},
    {"positioning_three_members", 1, "malformed snapshot: positioning may only have funding_rate, oi_change_pct",
     "TN-5002"},
    {"positioning_other_member", 1, "malformed snapshot: missing oi_change_pct", "TN-5002"},
    {"positioning_rate_string", 1, "malformed snapshot: funding_rate must be a number", "TN-5002"},
    {"format_number", 1, "malformed snapshot: format must be a string", "TN-5002"},
    {"as_of_fraction", 1, "malformed snapshot: as_of must be an integer", "TN-5002"},
    {"as_of_exponent", 1, "malformed snapshot: as_of must be an integer", "TN-5002"},
    {"as_of_too_large", 1, "malformed snapshot: as_of out of range", "TN-5002"},
    {"as_of_beyond_64_bits", 1, "malformed snapshot: as_of must be an integer", "TN-5002"},
    {"candle_count_string", 1, "malformed snapshot: candle_count must be an integer", "TN-5002"},
    {"first_ts_null", 1, "malformed snapshot: first_ts must be an integer", "TN-5002"},
    {"candle_hash_number", 1, "malformed snapshot: candle_hash must be a string", "TN-5002"},
    {"missing_signer_key", 1, "malformed snapshot: missing signer_public_key", "TN-5002"},
    {"signer_key_number", 1, "malformed snapshot: signer_public_key must be a string", "TN-5002"},
    {"missing_signature", 1, "malformed snapshot: missing signature", "TN-5002"},
    {"signature_number", 1, "malformed snapshot: signature must be a string", "TN-5002"},
    // The signer key (KeyNotPinned, TN-5003): compared as text.
    {"unpinned_key", 2, "snapshot signed by a key that is not pinned", "TN-5003"},
    {"pinned_key_upper_case", 2, "snapshot signed by a key that is not pinned", "TN-5003"},
    // The signature (BadSignature, TN-5004).
    {"signed_by_another_key", 3, "invalid snapshot signature", "TN-5004"},
    {"signature_bit_flipped", 3, "invalid snapshot signature", "TN-5004"},
    {"signature_too_short", 3, "invalid snapshot signature", "TN-5004"},
    {"signature_not_hex", 3, "invalid snapshot signature", "TN-5004"},
    {"signature_odd_length", 3, "invalid snapshot signature", "TN-5004"},
    {"source_changed_after_signing", 3, "invalid snapshot signature", "TN-5004"},
    {"funding_changed_after_signing", 3, "invalid snapshot signature", "TN-5004"},
    {"positioning_dropped_after_signing", 3, "invalid snapshot signature", "TN-5004"},
    // The candles (Malformed, TN-5002), read only after the signature holds.
    {"missing_candles", 1, "malformed snapshot: missing candles", "TN-5002"},
    {"candles_not_an_array", 1, "malformed snapshot: candles must be an array", "TN-5002"},
    {"candle_five_elements", 1, "malformed snapshot: candle 1 must be [ts, open, high, low, close, volume]",
     "TN-5002"},
    {"candle_seven_elements", 1, "malformed snapshot: candle 3 must be [ts, open, high, low, close, volume]",
     "TN-5002"},
    {"candle_not_an_array", 1, "malformed snapshot: candle 0 must be [ts, open, high, low, close, volume]",
     "TN-5002"},
    {"candle_ts_fraction", 1, "malformed snapshot: ts must be an integer", "TN-5002"},
    {"candle_ts_too_large", 1, "malformed snapshot: ts out of range", "TN-5002"},
    {"candle_ts_below_int64", 1, "malformed snapshot: ts must be an integer", "TN-5002"},
    {"candle_price_string", 1, "malformed snapshot: high must be a number", "TN-5002"},
    {"candle_volume_null", 1, "malformed snapshot: volume must be a number", "TN-5002"},
    {"candle_ts_repeated", 1, "malformed snapshot: candle ts must be strictly increasing", "TN-5002"},
    {"candle_ts_decreasing", 1, "malformed snapshot: candle ts must be strictly increasing", "TN-5002"},
    // The recomputed candle hash (CandleHashMismatch, TN-5005).
    {"price_one_ulp_up", 4, "candle_hash does not match the candles", "TN-5005"},
    {"candle_removed", 4, "candle_hash does not match the candles", "TN-5005"},
    {"candle_appended", 4, "candle_hash does not match the candles", "TN-5005"},
    {"candle_hash_upper_case", 4, "candle_hash does not match the candles", "TN-5005"},
    // Count and time range (CountOrRangeMismatch, TN-5006).
    {"no_candles_signed", 5, "candle count or time range does not match the signed payload", "TN-5006"},
    {"count_one_more", 5, "candle count or time range does not match the signed payload", "TN-5006"},
    {"count_negative", 5, "candle count or time range does not match the signed payload", "TN-5006"},
    {"first_ts_off", 5, "candle count or time range does not match the signed payload", "TN-5006"},
    {"last_ts_off", 5, "candle count or time range does not match the signed payload", "TN-5006"},
    // The format, checked after the content (Malformed, TN-5002).
    {"format_version_2", 1, "malformed snapshot: unknown format: tolvek-snapshot-v2", "TN-5002"},
    // The snapshot id (SnapshotIdMismatch, TN-5007).
    {"snapshot_id_wrong", 6, "snapshot_id does not match the content", "TN-5007"},
    {"snapshot_id_upper_case", 6, "snapshot_id does not match the content", "TN-5007"},
    {"snapshot_id_full_hash", 6, "snapshot_id does not match the content", "TN-5007"},
    {"as_of_changed_id_stale", 6, "snapshot_id does not match the content", "TN-5007"},
};

TEST_F(SnapshotVerification, EveryFaultHasItsErrorMessageAndCode) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.document);
        const auto result = verify_named(fault.document);
        // A document that verifies ends the whole test here, because the lines below read
        // result.error(), which an expected holding a value does not have. The trace names the
        // document concerned.
        ASSERT_FALSE(result) << "verified, but should fail with: " << fault.message;
        EXPECT_EQ(result.error().position(), fault.position);
        EXPECT_EQ(message(result.error()), fault.message);
        // The same error is wrapped as the node reports it, to check that the code and the
        // prefixed message are derived from the alternative inside.
        const TaskError as_task{result.error()};
        EXPECT_EQ(task_error_code(as_task), fault.code);
        EXPECT_EQ(message(as_task), std::string("snapshot: ") + fault.message);
    }
}

// Ties the generated documents to the fault table in both directions, so that neither the signer
// nor the table can gain a case without the other.
TEST_F(SnapshotVerification, EveryGeneratedDocumentIsCovered) {
    std::size_t valid = 0;
    for (const auto& [name, text] : fixtures().documents) {
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test. The names of faulty documents must therefore not start with "valid".
        if (name.rfind("valid", 0) == 0) {
            ++valid;
            continue;
        }
        bool listed = false;
        for (const Fault& fault : faults) listed = listed || name == fault.document;
        EXPECT_TRUE(listed) << name << " has no expected outcome";
    }
    // The loop has shown that each faulty document has a row. With equal totals, no row can be
    // left over: a row that names a document the signer does not make, or a row listed twice,
    // would make the left side larger.
    EXPECT_EQ(valid + std::size(faults), fixtures().documents.size());
}

TEST_F(SnapshotVerification, NonFiniteNumbersAreRefused) {
    // The reader never yields these from text, but a value built in the
    // program may hold them.
    nlohmann::json document = parse("valid");
    // This edit also breaks the signature, yet the expected error is Malformed: the payload's
    // members are read and judged before the signature is checked. Only verify is used, as JSON
    // text has no way to write NaN.
    document["payload"]["positioning"]["funding_rate"] = std::numeric_limits<double>::quiet_NaN();
    auto result = verify(document);
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()), "malformed snapshot: funding_rate is not finite");

    document = parse("valid");
    // Index 2 of a candle is high, after ts and open. The signature covers the payload and not the
    // candles themselves, so it still holds, and the fault is found while the candles are read,
    // before their hash is compared.
    document["candles"][3][2] = std::numeric_limits<double>::infinity();
    result = verify(document);
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()), "malformed snapshot: high is not finite");
}

// Reading the bytes straight into candles keeps every result, error and
// position of parsing them whole first: over every prefix of a small signed
// document and every byte of it replaced or removed, with its candles last
// and first, and over hand-made candle values.
TEST_F(SnapshotVerification, ReadingTheBytesAgreesWithParsingThemWhole) {
    test::ScratchDir dir;
    const auto file = dir / "one.json";
    // This document must be signed with the key that signed the fixtures, because pinned holds
    // only fixtures().public_key. The two assertions ahead of the loops stop the test if it is
    // not; otherwise the mutated texts could hardly get past the key check.
    ASSERT_EQ(test::run_python_reference(
                  "snapshot_sign.py",
                  {"one", file.string(), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", "3"}),
              0);
    const std::string base = test::read_file(file);
    const std::string_view pinned[] = {fixtures().public_key};
    const std::string marker = ", \"candles\": ";
    // The split relies on the signer's exact spacing, on candles not being the first member, and
    // on the text ending in "}" with no newline after it. The assertions below catch a change in
    // the layout before the pieces are cut wrongly.
    const std::size_t cut = base.find(marker);
    ASSERT_NE(cut, std::string::npos);
    ASSERT_EQ(base.back(), '}');
    const std::string head = base.substr(0, cut);  // "{" and every member but the candles
    // The length leaves out the closing brace. For {"a": 1, "candles": [2]} the size is 24, cut is
    // 7 and the marker has 13 characters, so 24 - 1 - 20 = 3 characters remain: [2].
    const std::string candles = base.substr(cut + marker.size(), base.size() - 1 - (cut + marker.size()));
    // With candles first, a reader going through the bytes meets them before the payload, the key
    // and the signature. It must still report faults in the order of the checks and not in the
    // order of the text. In the example above this gives {"candles": [2], "a": 1}.
    const std::string candles_first = "{\"candles\": " + candles + ", " + head.substr(1) + "}";
    // The payload and its signature stay as they were, so a replaced candles value gets past the
    // signature and reaches the candle checks or the hash comparison.
    const auto with_candles = [&head, &marker](const std::string& value) { return head + marker + value + "}"; };

    int failures = 0;
    std::map<std::string, int> kinds;  // what the cases reached
    // Takes the parsed reading as the expected result and compares the byte reading with it,
    // whatever that result is. A mutated text needs no outcome of its own written down.
    const auto check = [&](const std::string& text) {
        const auto parsed = verify_parsed(text, pinned);
        const std::string want = outcome_text(parsed);
        const std::string got = outcome_text(read_snapshot_text(text, pinned));
        // "error " has six characters, so the search starts at the number and finds the space
        // after it: "error 1 malformed ..." is counted under "error 1".
        kinds[parsed ? "verified" : want.substr(0, want.find(' ', 6))]++;
        // Each disagreement is counted, but only the first five are printed, because one cause
        // could otherwise fill the log with thousands of documents.
        if (got != want && ++failures <= 5)
            ADD_FAILURE() << "document: " << text << "\n parsed whole: " << want << "\n   from bytes: " << got;
    };

    ASSERT_TRUE(verify_parsed(base, pinned)) << "the signed document does not verify";
    ASSERT_TRUE(verify_parsed(candles_first, pinned)) << "the reordered document does not verify";
    // Characters that change the structure of JSON, end a string, or turn one number into another,
    // plus a raw newline, which is not allowed inside a string, and a letter that starts no JSON
    // value.
    const std::string replacements = "\n\",:[]}-0ex";
    for (const std::string& doc : {base, candles_first}) {
        // The bound is inclusive, so the prefixes run from the empty text to the whole document.
        for (std::size_t n = 0; n <= doc.size(); ++n) check(doc.substr(0, n));
        // Each byte costs one removal and up to eleven replacements, each read twice. The running
        // time grows with the square of the document's length, so the document should stay small.
        for (std::size_t i = 0; i < doc.size(); ++i) {
            check(doc.substr(0, i) + doc.substr(i + 1));
            for (const char c : replacements) {
                if (c == doc[i]) continue;
                std::string changed = doc;
                changed[i] = c;
                check(changed);
            }
        }
    }

    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The integers sit on both sides of the int64 limits and just past the unsigned 64-bit one;
    // 1e400 overflows a double and 1e-400 underflows. Some values have a bad candle followed by a
    // syntax error, as in [[1,1,1,1,1,1,1],[1,2,3,4,5,6,]]: parsing whole sees the syntax error
    // first, so the byte reader must not settle for the candle fault. The last few add members
    // after the candles, since with a repeated name the later value counts.
    for (const std::string& value :
         {std::string("[]"), std::string("{}"), std::string("\"x\""), std::string("null"), std::string("7"),
          std::string("[[1,2,3,4,5,6],[2,1,1,1,1,1]]"), std::string("[[1,1,1,1,1]]"), std::string("[[1,1,1,1,1,1,1]]"),
          std::string("[5]"), std::string("[{\"a\":1}]"), std::string("[[1.5,1,1,1,1,1]]"), std::string("[[1e3,1,1,1,1,1]]"),
          std::string("[[9223372036854775807,1,1,1,1,1]]"), std::string("[[9223372036854775808,1,1,1,1,1]]"),
          std::string("[[-9223372036854775808,1,1,1,1,1]]"), std::string("[[-9223372036854775809,1,1,1,1,1]]"),
          std::string("[[18446744073709551616,1,1,1,1,1]]"), std::string("[[-0,-0,-0.0,0,-1,18446744073709551615]]"),
          std::string("[[1,\"1\",1,1,1,1]]"), std::string("[[1,1,1,1,1,null]]"), std::string("[[1,1,1,1,1,[]]]"),
          std::string("[[2,1,1,1,1,1],[2,1,1,1,1,1]]"), std::string("[[2,1,1,1,1,1],[1,1,1,1,1,1]]"),
          std::string("[[1,1,1,1,1,1e400]]"), std::string("[[1,1,1,1,1,1e-400]]"), std::string("[[1,1,1,1,1,-1e-400]]"),
          std::string("[[1,1,1,1,1,1]," + deep + "]"), std::string("[[1,1,1,1,1,1,1],[1,2,3,4,5,6,]]"),
          std::string("[5,[1,1,1,1,1,1}]"), std::string("[[1,1,1,1,1,1] [2,1,1,1,1,1]]"), std::string("[[1,1,1,1,1,1],]"),
          candles + ", \"candles\": []", candles + ", \"candles\": 5", "5, \"candles\": " + candles,
          candles + ", \"payload\": 5", candles + ", \"signature\": []", candles + ", \"other\": [}"})
        check(with_candles(value));

    // This states the full number of disagreements, beyond the five that were printed.
    EXPECT_EQ(failures, 0);
    // The cases reached success, syntax errors and the checks on either side of the candles.
    for (const char* kind : {"verified", "error 0", "error 1", "error 2", "error 3", "error 4"})
        EXPECT_GT(kinds[kind], 0) << kind;
}

// ---- the pieces ------------------------------------------------------------------------------

TEST(SnapshotPieces, SignatureDecoding) {
    // The bytes not listed are zero. A fixed seed gives the same key and signature on each run, as
    // Ed25519 signing is deterministic.
    const Ed25519Seed seed{7, 7, 7};
    const auto public_key = ed25519_public_key(seed);
    ASSERT_TRUE(public_key);
    // Within this test the name hides the function message(), which is why the error at the end is
    // checked by its position and not by its text.
    const std::string message = "payload bytes";
    const auto signature = ed25519_sign(seed, as_bytes(message));
    ASSERT_TRUE(signature);
    const std::string key_hex = to_hex(*public_key);
    const std::string sig_hex = to_hex(*signature);
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
        return s;
    };
    EXPECT_TRUE(verify_snapshot_signature(key_hex, sig_hex, message));
    EXPECT_TRUE(verify_snapshot_signature(upper(key_hex), upper(sig_hex), message));
    EXPECT_FALSE(verify_snapshot_signature(key_hex, sig_hex, message + "x"));
    // Two hex characters are one byte, so this key decodes to 31 bytes and the next one to 33.
    // Both are valid hex and must be refused for their length alone.
    EXPECT_FALSE(verify_snapshot_signature(key_hex.substr(2), sig_hex, message));
    EXPECT_FALSE(verify_snapshot_signature(key_hex + "00", sig_hex, message));
    EXPECT_FALSE(verify_snapshot_signature(key_hex, sig_hex + "00", message));
    EXPECT_FALSE(verify_snapshot_signature("", "", message));
    EXPECT_FALSE(verify_snapshot_signature(std::string(64, 'g'), sig_hex, message));
    // Not a point on the curve (y = 2, whose x^2 has no square root).
    const std::string not_a_point = "02" + std::string(62, '0');
    const auto bad = verify_snapshot_signature(not_a_point, sig_hex, message);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().position(), 3u);
}

TEST(SnapshotPieces, PinnedKeysCompareAsText) {
    const std::string key(64, 'a');
    const std::string_view pinned[] = {key};
    EXPECT_TRUE(is_pinned_signer(key, pinned));
    // Upper-case hex stands for the same key bytes but is not the same text, so it is not pinned.
    // The signature check differs here: it decodes its hex and takes either case.
    EXPECT_FALSE(is_pinned_signer(std::string(64, 'A'), pinned));
    EXPECT_FALSE(is_pinned_signer(key + " ", pinned));
    EXPECT_FALSE(is_pinned_signer(key.substr(1), pinned));
    EXPECT_FALSE(is_pinned_signer(key, {}));
    // Every build key is 64 lowercase hexadecimal characters (checked when built).
    for (std::string_view k : PINNED_SNAPSHOT_KEYS) EXPECT_EQ(k.size(), 64u);
}

TEST(SnapshotPieces, StyleNames) {
    EXPECT_EQ(trade_style_name(TradeStyle::Scalp), "scalp");
    EXPECT_EQ(trade_style_name(TradeStyle::Day), "day");
    EXPECT_EQ(trade_style_name(TradeStyle::Swing), "swing");
    EXPECT_EQ(trade_style_name(TradeStyle::Position), "position");
    EXPECT_EQ(trade_style_from_name("position"), TradeStyle::Position);
    // Names match exactly, with no folding of case and no trimming; an unknown name gives an empty
    // optional and not some default style.
    EXPECT_FALSE(trade_style_from_name("Day"));
    EXPECT_FALSE(trade_style_from_name("day "));
    EXPECT_FALSE(trade_style_from_name(""));
}

TEST(SnapshotPieces, PositioningValueAndSignedHeader) {
    std::string bytes;
    canonical_bytes(positioning_value(std::nullopt), bytes);
    EXPECT_EQ(bytes, "null");
    // Emptied so that the second comparison sees only the bytes of the second value.
    bytes.clear();
    canonical_bytes(positioning_value(Positioning{0.5, -1.0}), bytes);
    // A string is written with its length in front, 12 for funding_rate, and a double in
    // hexadecimal with all 13 digits of its fraction. That form is exact: 0.5 is 1.0 * 2^-1, hence
    // p-1, and -1.0 is -1.0 * 2^0.
    EXPECT_EQ(bytes, "{s:12:funding_rate:f:0x1.0000000000000p-1,s:13:oi_change_pct:f:-0x1.0000000000000p0}");

    // positioning is left unset on purpose and must still appear, as null. The members come out
    // sorted by name whatever order they are assigned in, and this text is pinned because it is
    // what the signature covers: a single changed character would invalidate existing documents.
    SnapshotPayload p;
    p.format = "tolvek-snapshot-v1";
    p.snapshot_id = "id";
    p.market = "M";
    p.style = TradeStyle::Position;
    p.as_of = -3;
    p.source = "src";
    p.candle_count = 1;
    p.first_ts = 2;
    p.last_ts = 2;
    p.candle_hash = "h";
    EXPECT_EQ(signed_snapshot_header(p),
              "{s:5:as_of:i:-3,s:12:candle_count:i:1,s:11:candle_hash:s:1:h,s:8:first_ts:i:2,"
              "s:6:format:s:18:tolvek-snapshot-v1,s:7:last_ts:i:2,s:6:market:s:1:M,s:11:positioning:null,"
              "s:11:snapshot_id:s:2:id,s:6:source:s:3:src,s:5:style:s:8:position}");
}

TEST(SnapshotPieces, CandleHashCoversEveryFloatBit) {
    std::vector<Candle> candles = {{1, 1.0, 2.0, 0.5, 1.5, 10.0}, {2, 1.5, 2.5, 1.0, 2.0, 0.0}};
    const std::string base = snapshot_candle_hash("M", TradeStyle::Day, std::nullopt, candles);
    EXPECT_EQ(base.size(), 64u);
    // -0.0 and 0.0 compare equal and differ only in the sign bit, so the hash can change here only
    // if it covers that bit.
    candles[1].volume = -0.0;
    EXPECT_NE(snapshot_candle_hash("M", TradeStyle::Day, std::nullopt, candles), base);
    candles[1].volume = 0.0;
    // Putting the value back restores the hash. This also shows that the differences checked next
    // come from the style, the positioning or the market and not from the candles.
    EXPECT_EQ(snapshot_candle_hash("M", TradeStyle::Day, std::nullopt, candles), base);
    EXPECT_NE(snapshot_candle_hash("M", TradeStyle::Scalp, std::nullopt, candles), base);
    // Positioning of two zeros is a statement about the market, and no positioning is the lack of
    // one, so they must not share a hash.
    EXPECT_NE(snapshot_candle_hash("M", TradeStyle::Day, Positioning{0.0, 0.0}, candles), base);
    EXPECT_NE(snapshot_candle_hash("m", TradeStyle::Day, std::nullopt, candles), base);
}

TEST(SnapshotPieces, MemberReaders) {
    // big is the largest unsigned 64-bit integer, which an int64 cannot hold. The object is const,
    // so operator[] may be used below only with names that exist; absent names go through the
    // readers.
    const auto object = nlohmann::json::parse(R"({"s":"x","n":1,"big":18446744073709551615,"neg":-5,"f":2.5})");
    EXPECT_EQ(member_string(object, "s").value(), "x");
    EXPECT_EQ(message(member_string(object, "n").error()), "malformed snapshot: n must be a string");
    EXPECT_EQ(message(member_string(object, "none").error()), "malformed snapshot: missing none");
    // A value that is not an object has no members, so the reader reports the name as missing and
    // does not throw.
    EXPECT_EQ(message(json_member(nlohmann::json::array(), "a").error()), "malformed snapshot: missing a");
    EXPECT_EQ(member_i64(object["neg"], "neg").value(), -5);
    // The value is stored as unsigned, so the reader has to judge its size and not its stored
    // type: 2^63 - 1 is accepted and 2^63, just below, is out of range.
    EXPECT_EQ(member_i64(nlohmann::json(std::uint64_t{9223372036854775807ULL}), "v").value(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(message(member_i64(nlohmann::json(std::uint64_t{9223372036854775808ULL}), "v").error()),
              "malformed snapshot: v out of range");
    EXPECT_EQ(message(member_i64(object["f"], "f").error()), "malformed snapshot: f must be an integer");
    EXPECT_EQ(message(member_i64(object["s"], "s").error()), "malformed snapshot: s must be an integer");
    EXPECT_EQ(member_f64(object["f"], "f").value(), 2.5);
    EXPECT_EQ(member_f64(object["neg"], "neg").value(), -5.0);
    // 2^64 - 1 has no exact double. Both sides round to 2^64, so integers are accepted as numbers
    // here even where the conversion rounds them.
    EXPECT_EQ(member_f64(object["big"], "big").value(), 18446744073709551615.0);
    EXPECT_EQ(message(member_f64(object["s"], "s").error()), "malformed snapshot: s must be a number");
    EXPECT_EQ(message(member_f64(nlohmann::json(nullptr), "z").error()), "malformed snapshot: z must be a number");
}

}  // namespace
}  // namespace tolvek
