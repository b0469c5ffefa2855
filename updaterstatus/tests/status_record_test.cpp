// Status records built from the updater's bytes, their events, and events read back.
#include "trabo/status_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trabo/deploy_status.h"

namespace {

using norv::trabo::common::makeStatusRecord;
using norv::trabo::common::RecordFormatError;
using norv::trabo::common::StatusRecord;
using norv::trabo::common::toEventText;
using norv::trabo::common::Type;

// The updater's bytes of one structure, laid out by hand at the offsets it uses; the structure
// starts at an odd address of the buffer, as nothing guarantees the updater aligns it.
class UpdaterBytes {
 public:
  // T fixes how many bytes are written, so the calls name it: put<int64_t>(16, 7) fills bytes 16
  // to 23, while a plain 7 would deduce int and fill four. The offset counts from the structure's
  // start, and nothing checks it against the buffer's end.
  template <class T>
  UpdaterBytes& put(size_t offset, T value) {
    std::memcpy(buffer.data() + 1 + offset, &value, sizeof value);
    return *this;
  }
  // The bytes go in at offset 0 as they stand, so the caller gives them in binary layout and not
  // in the order of the text.
  UpdaterBytes& guid(std::array<uint8_t, 16> bytes) {
    std::memcpy(buffer.data() + 1, bytes.data(), bytes.size());
    return *this;
  }
  // The pointer leads into this object and lasts no longer than it. A temporary lives to the end
  // of the full expression, which covers a call such as makeStatusRecord(type,
  // PatchBytes(-7).data()).
  const void* data() const { return buffer.data() + 1; }

 private:
  // Starts as zeros, so a member that is not put reads as 0. The longest structure here, the patch
  // status, ends at 1 + 46 + 4 = 51 of the 64 bytes.
  std::array<uint8_t, 64> buffer{};
};

// 01234567-89AB-CDEF-0123-456789ABCDEF in its binary layout.
constexpr std::array<uint8_t, 16> kDeploymentId = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The first three groups are little-endian numbers, so the bytes 67 45 23 01 read as 01234567; the
// last eight bytes appear in their stored order.
constexpr char kDeploymentIdText[] = "01234567-89AB-CDEF-0123-456789ABCDEF";

// A patch status whose 64-bit members straddle 4-byte boundaries: the timestamp at 38.
UpdaterBytes PatchBytes(int32_t returnCode = -2) {
  // The members follow each other without padding: 16 + 8 = 24, + 8 = 32, + 4 = 36, two single
  // bytes up to 38, + 8 = 46. The return code is written for every type, also for those whose
  // event has none.
  UpdaterBytes bytes;
  bytes.guid(kDeploymentId)
      .put<int64_t>(16, 7)
      .put<int64_t>(24, -9)
      .put<uint32_t>(32, 4)
      .put<uint8_t>(36, 1)
      .put<uint8_t>(37, 0)
      .put<int64_t>(38, 0x0102030405060708)
      .put<int32_t>(46, returnCode);
  return bytes;
}

// A machine status with its timestamp at 30 and a nonzero terminal byte other than 1.
UpdaterBytes MachineBytes(int32_t returnCode = 2147483647) {
  // With one 64-bit id instead of two, each member after it lies 8 bytes lower than in the patch
  // status: the state at 24 instead of 32, the return code at 38 instead of 46.
  UpdaterBytes bytes;
  bytes.guid(kDeploymentId)
      .put<int64_t>(16, -3)
      .put<uint32_t>(24, 99)
      .put<uint8_t>(28, 0)
      .put<uint8_t>(29, 2)
      .put<int64_t>(30, 0x1122334455667788)
      .put<int32_t>(38, returnCode);
  return bytes;
}

// The documented example of an online machine status with return code, as the updater passes it.
UpdaterBytes ExampleMachineBytes() {
  // Same offsets as MachineBytes, but with the state 43, which the event names Installing, and
  // small numbers that are easy to find in the text.
  UpdaterBytes bytes;
  bytes.guid(kDeploymentId)
      .put<int64_t>(16, 7)
      .put<uint32_t>(24, 43)
      .put<uint8_t>(28, 1)
      .put<uint8_t>(29, 0)
      .put<int64_t>(30, 5)
      .put<int32_t>(38, -2);
  return bytes;
}

// The texts are compared whole, so the members stand in the sorted order in which nlohmann::json
// keeps an object's keys. State 4 is written as Executing, and 0x0102030405060708 is
// 72623859790382856 in decimal.
const std::string kPatchObject =
    std::string(R"({"deploymentId":")") + kDeploymentIdText +
    R"(","failure":true,"machineId":7,"patchId":-9,"status":"PatchStateTarget::Executing",)"
    R"("terminal":false,"timestamp":72623859790382856})";
// Goes with MachineBytes: state 99 is written as Finished, the terminal byte 2 becomes true, and
// 0x1122334455667788 is 1234605616436508552. A machine status has no patchId.
const std::string kMachineObject =
    std::string(R"({"deploymentId":")") + kDeploymentIdText +
    R"(","failure":false,"machineId":-3,"status":"MachineStateTarget::Finished",)"
    R"("terminal":true,"timestamp":1234605616436508552})";

// One conversion with its exact result. A null uri stands for a call without a tracking URI, as
// the offline types use it.
struct GoldenCase {
  Type type;
  UpdaterBytes bytes;
  const char16_t* uri;
  std::string text;
};

std::vector<GoldenCase> GoldenCases() {
  // Ends in a comma because "type" sorts after "trackingUri" and follows it in the event. The
  // quotes inside the URI must come out escaped, while the slashes and the ampersand stay as they
  // are.
  const std::string uri = R"("trackingUri":"https://h/t?a=1&b=\"2\"",)";
  return {
      {Type::OfflinePatchStatus, PatchBytes(), nullptr,
       R"({"status":)" + kPatchObject + R"(,"type":"Type::OfflinePatchStatus"})"},
      {Type::OfflinePatchStatusReturnCode, PatchBytes(), nullptr,
       R"({"retCode":-2,"status":)" + kPatchObject +
           R"(,"type":"Type::OfflinePatchStatusReturnCode"})"},
      {Type::OfflineMachineStatus, MachineBytes(), nullptr,
       R"({"status":)" + kMachineObject + R"(,"type":"Type::OfflineMachineStatus"})"},
      {Type::OfflineMachineStatusReturnCode, MachineBytes(), nullptr,
       R"({"retCode":2147483647,"status":)" + kMachineObject +
           R"(,"type":"Type::OfflineMachineStatusReturnCode"})"},
      {Type::OnlinePatchStatus, PatchBytes(), u"https://h/t?a=1&b=\"2\"",
       R"({"status":)" + kPatchObject + "," + uri + R"("type":"Type::OnlinePatchStatus"})"},
      {Type::OnlinePatchStatusReturnCode, PatchBytes(), u"https://h/t?a=1&b=\"2\"",
       R"({"retCode":-2,"status":)" + kPatchObject + "," + uri +
           R"("type":"Type::OnlinePatchStatusReturnCode"})"},
      {Type::OnlineMachineStatus, MachineBytes(), u"https://h/t?a=1&b=\"2\"",
       R"({"status":)" + kMachineObject + "," + uri + R"("type":"Type::OnlineMachineStatus"})"},
      // The documented example event, byte for byte.
      {Type::OnlineMachineStatusReturnCode, ExampleMachineBytes(), u"u",
       R"({"retCode":-2,"status":{"deploymentId":"01234567-89AB-CDEF-0123-456789ABCDEF",)"
       R"("failure":true,"machineId":7,"status":"MachineStateTarget::Installing",)"
       R"("terminal":false,"timestamp":5},"trackingUri":"u",)"
       R"("type":"Type::OnlineMachineStatusReturnCode"})"},
      {Type::ExternalRebootRequest, PatchBytes(), u"ignored",
       R"({"type":"Type::ExternalRebootRequest"})"},
  };
}

// Errors of the parser and of the conversion to a record both pass through to the caller, which
// ReadError relies on.
StatusRecord ReadBack(const std::string& text) {
  return nlohmann::json::parse(text).get<StatusRecord>();
}

// Checks both directions from one table: bytes to record to text, and text back to an equal
// record. The return code in the bytes of a type without one, or the URI given to the reboot
// request, must therefore not make the two records differ.
TEST(StatusRecordTest, EachTypeFromTheUpdatersBytesGivesItsEventAndReadsBackEqual) {
  for (const auto& golden : GoldenCases()) {
    SCOPED_TRACE(golden.text);
    // golden.bytes belongs to the vector that the range-for keeps alive for the whole loop, so the
    // pointer stays valid here.
    const StatusRecord record = makeStatusRecord(golden.type, golden.bytes.data(), golden.uri);
    EXPECT_EQ(toEventText(record), golden.text);
    EXPECT_EQ(ReadBack(golden.text), record);
  }
}

// The members hold values that differ from their neighbours', so a read at a wrong offset or width
// shows up in the member concerned. The return codes -7 and -8 replace the defaults of the
// builders.
TEST(StatusRecordTest, TheUpdatersBytesAreReadAtTheirOffsets) {
  const auto patch =
      makeStatusRecord(Type::OnlinePatchStatusReturnCode, PatchBytes(-7).data(), u"x");
  EXPECT_EQ(patch.patch.deploymentId.Data1, 0x01234567u);
  EXPECT_EQ(patch.patch.deploymentId.Data2, 0x89ABu);
  EXPECT_EQ(patch.patch.deploymentId.Data3, 0xCDEFu);
  EXPECT_EQ(patch.patch.machineId, 7);
  EXPECT_EQ(patch.patch.patchId, -9);
  // The record keeps the state as the updater's plain number; the name appears only when the event
  // text is written.
  EXPECT_EQ(patch.patch.state, 4u);
  EXPECT_TRUE(patch.patch.failure);
  EXPECT_FALSE(patch.patch.terminal);
  EXPECT_EQ(patch.patch.timestamp, 0x0102030405060708);
  EXPECT_EQ(patch.returnCode, -7);
  EXPECT_EQ(patch.trackingUri, u"x");

  const auto machine =
      makeStatusRecord(Type::OfflineMachineStatusReturnCode, MachineBytes(-8).data());
  EXPECT_EQ(machine.machine.machineId, -3);
  EXPECT_EQ(machine.machine.state, 99u);
  EXPECT_FALSE(machine.machine.failure);
  EXPECT_TRUE(machine.machine.terminal);
  EXPECT_EQ(machine.machine.timestamp, 0x1122334455667788);
  EXPECT_EQ(machine.returnCode, -8);
  // The call above passes no URI at all, which must leave an empty string.
  EXPECT_TRUE(machine.trackingUri.empty());

  // A type that carries a status needs its structure and refuses null. The reboot request carries
  // none, so null is accepted for it.
  EXPECT_THROW(makeStatusRecord(Type::OnlinePatchStatus, nullptr, u"x"), std::invalid_argument);
  EXPECT_EQ(toEventText(makeStatusRecord(Type::ExternalRebootRequest, nullptr)),
            R"({"type":"Type::ExternalRebootRequest"})");
}

// Sets only the type and the state and leaves the other members at their defaults, which is enough
// to see how a state is written.
StatusRecord MachineRecord(uint32_t state) {
  StatusRecord record;
  record.type = Type::OfflineMachineStatus;
  record.machine.state = state;
  return record;
}

StatusRecord PatchRecord(uint32_t state) {
  StatusRecord record;
  record.type = Type::OfflinePatchStatus;
  record.patch.state = state;
  return record;
}

// The records are filled in directly, without the updater's bytes, so that values such as unnamed
// states and an unnamed type reach the writer.
TEST(StatusRecordTest, StatesTypesReturnCodesAndIdsAreWrittenAsTheirNamesAndNumbers) {
  struct Case {
    StatusRecord record;
    std::string expected;  // part of the event text
  };
  StatusRecord reboot;
  reboot.type = Type::ExternalRebootRequest;
  StatusRecord outside;
  // No type name belongs to 9. The writer answers with a null type and no further member instead
  // of an error.
  outside.type = static_cast<Type>(9);
  StatusRecord returnCode;
  returnCode.type = Type::OfflinePatchStatusReturnCode;
  returnCode.returnCode = -1;
  // Data1 = 1 shows the padding to eight digits, 00000001. The eight equal bytes of Data4 are
  // split into a group of two and a group of six.
  StatusRecord guid = PatchRecord(1);
  guid.patch.deploymentId.Data1 = 1;
  guid.patch.deploymentId.Data2 = 0xABAB;
  guid.patch.deploymentId.Data3 = 0xABAB;
  std::memset(guid.patch.deploymentId.Data4, 0xAB, 8);
  // A state without a name, such as 2 for a machine or 0xFFFFFFFF for a patch, is written as null.
  // Such an event cannot be read back: a null status is rejected on reading.
  const Case cases[] = {
      {MachineRecord(42), R"("status":"MachineStateTarget::FileDownloadsFailed")"},
      {MachineRecord(2), R"("status":null)"},
      {PatchRecord(193), R"("status":"PatchStateTarget::FileIsMissing")"},
      {PatchRecord(0xFFFFFFFF), R"("status":null)"},
      {reboot, R"({"type":"Type::ExternalRebootRequest"})"},
      {outside, R"({"type":null})"},
      {returnCode, R"("retCode":-1,)"},
      {guid, R"("deploymentId":"00000001-ABAB-ABAB-ABAB-ABABABABABAB")"},
  };
  for (const auto& c : cases) {
    const std::string text = toEventText(c.record);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text << " lacks " << c.expected;
  }
  // Compared whole here, to show that these two events hold nothing besides the type.
  EXPECT_EQ(toEventText(reboot), R"({"type":"Type::ExternalRebootRequest"})");
  EXPECT_EQ(toEventText(outside), R"({"type":null})");
}

TEST(StatusRecordTest, OnlyOnlineTypesCarryTheTrackingUriEvenWhenEmpty) {
  const auto bytes = PatchBytes();
  // Walks the type values 0 to 8, of which 4 to 7 are the online ones.
  for (uint32_t value = 0; value <= 8; ++value) {
    const auto type = static_cast<Type>(value);
    const auto machine = MachineBytes();
    // The structure has to match the type, since the two kinds keep their members at different
    // offsets.
    const void* structure =
        norv::trabo::common::carriesMachineStatus(type) ? machine.data() : bytes.data();
    for (const char16_t* uri : {static_cast<const char16_t*>(nullptr), u"", u"v"}) {
      StatusRecord record = makeStatusRecord(type, structure, uri);
      // Set again after makeStatusRecord, so that the writer itself has to leave the URI out for
      // the types that do not carry it.
      record.trackingUri = uri ? uri : u"";  // also where the type keeps none
      const auto json = nlohmann::json::parse(toEventText(record));
      const bool online = value >= 4 && value <= 7;
      ASSERT_EQ(json.contains("trackingUri"), online) << value;
      if (online) {
        // A null and an empty URI give the same event: the member is present and holds an empty
        // string.
        EXPECT_EQ(json["trackingUri"], uri && *uri ? "v" : "");
      }
    }
  }
}

// U+1F600 is the surrogate pair D83D DE00 in UTF-16 and the four bytes F0 9F 98 80 in UTF-8. Half
// a pair has no UTF-8 form and is written as U+FFFD, the bytes EF BF BD, so that URI does not
// survive the round trip.
TEST(StatusRecordTest, NonAsciiUrisTravelAsUtf8AndAnUnpairedSurrogateBecomesTheReplacement) {
  struct Case {
    std::u16string uri;
    std::string utf8;
    // Equals uri unless that holds an unpaired surrogate, whose place U+FFFD takes.
    std::u16string readBack;
  };
  // The literal "b" stands apart from "\xBD" because b is a hex digit and would otherwise be taken
  // into the escape.
  const Case cases[] = {
      {u"https://h/caf\u00e9/\U0001F600", "https://h/caf\xC3\xA9/\xF0\x9F\x98\x80",
       u"https://h/caf\u00e9/\U0001F600"},
      {std::u16string(u"a") + char16_t(0xD83D) + u"b",
       "a\xEF\xBF\xBD"
       "b",
       u"a\uFFFDb"},
      {std::u16string(u"a") + char16_t(0xDE00), "a\xEF\xBF\xBD", u"a\uFFFD"},
  };
  for (const auto& c : cases) {
    StatusRecord record;
    record.type = Type::OnlineMachineStatus;
    record.trackingUri = c.uri;
    const std::string text = toEventText(record);
    EXPECT_NE(text.find("\"trackingUri\":\"" + c.utf8 + "\""), std::string::npos) << text;
    EXPECT_EQ(ReadBack(text).trackingUri, c.readBack);
  }
}

// Gives a complete event that reads without error when members is empty. Extra members must begin
// with a comma, as they are appended inside the status object. returnCode is pasted in as raw
// JSON, so "1" with its quotes makes a string and [] an array.
std::string Event(const std::string& members, const std::string& returnCode = "0") {
  return R"({"type":"Type::OfflinePatchStatusReturnCode","retCode":)" + returnCode +
         R"(,"status":{)"
         R"("deploymentId":"01234567-89AB-CDEF-0123-456789ABCDEF","machineId":1,"patchId":2,)"
         R"("status":"PatchStateTarget::Executed","failure":false,"terminal":true,"timestamp":3)" +
         members + "}}";
}

// The closing text contains none of the expected errors, so an event that is wrongly accepted
// fails the comparison and says why.
std::string ReadError(const std::string& text) {
  try {
    ReadBack(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "read without an error";
}

// Covers members that are present but have the wrong JSON type, form or range. In the online patch
// case the status is empty too, yet the URI's error is expected, so the URI has to be read before
// the status members.
TEST(StatusRecordTest, AMalformedMemberIsAClearErrorWhenReadBack) {
  struct Case {
    std::string text;
    std::string error;  // part of the error text
  };
  // A later member of the same name wins in the parsed object.
  const Case cases[] = {
      {Event(R"(,"deploymentId":"not a guid")"), "Bad GUID format"},
      {Event(R"(,"deploymentId":"{01234567-89AB-CDEF-0123-456789ABCDEF}")"), "Bad GUID format"},
      {Event(R"(,"deploymentId":7)"), "type must be string, but is number"},
      {Event(R"(,"failure":1)"), "type must be boolean, but is number"},
      {Event(R"(,"terminal":null)"), "type must be boolean, but is null"},
      {Event(R"(,"machineId":"7")"), "type must be number, but is string"},
      {Event(R"(,"timestamp":true)"), "type must be number, but is boolean"},
      {Event(R"(,"patchId":1e300)"), "number out of range in member \"patchId\""},
      {Event("", R"("1")"), "type must be number, but is string"},
      {Event("", "[]"), "type must be number, but is array"},
      {R"({"type":"Type::OnlinePatchStatus","trackingUri":[],"status":{}})",
       "type must be string, but is array"},
      {R"({"type":"Type::OfflinePatchStatus","status":[]})", "type must be object, but is array"},
      {R"([1])", "type must be object, but is array"},
  };
  for (const auto& c : cases) {
    const std::string error = ReadError(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

// Fractions are cut towards zero, and integers keep their low 32 bits as a signed number:
// 1099511627781 is 2^40 + 5 and gives 5, 4294967295 gives -1. This is laxer than patchId, where
// 1e300 is an error.
TEST(StatusRecordTest, ReturnCodesReadBackFromBooleansIntegersAndFloatingValues) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"true", 1},          {"false", 0}, {"2.9", 2},         {"-2.9", -2},
      {"1099511627781", 5}, {"-1", -1},   {"4294967295", -1}, {"18446744073709551615", -1}};
  for (const auto& c : cases) {
    const auto record = ReadBack(Event("", c.value));
    EXPECT_EQ(record.returnCode, c.expected) << c.value;
  }
}

// Names match by exact case, a number does not stand in for a type's name, and a machine state is
// unknown in a patch status. Where several members are missing, the one read first is named: the
// URI before the status, and the status members before retCode.
TEST(StatusRecordTest, AnElementOutsideTheTablesOrWithoutARequiredMemberIsRejectedByName) {
  struct Case {
    std::string text;
    std::string member;
  };
  const Case cases[] = {
      {R"({"type":"Type::Unknown"})", "type"},
      {R"({"type":"type::externalrebootrequest"})", "type"},
      {R"({"type":null})", "type"},
      {R"({"type":8})", "type"},
      {R"({})", "type"},
      {Event(R"(,"status":"PatchStateTarget::Nope")"), "status"},
      {Event(R"(,"status":"MachineStateTarget::Finished")"), "status"},
      {Event(R"(,"status":null)"), "status"},
      {R"({"type":"Type::OfflineMachineStatus"})", "status"},
      {R"({"type":"Type::OfflineMachineStatusReturnCode","status":{}})", "deploymentId"},
      {R"({"type":"Type::OnlineMachineStatus","status":{}})", "trackingUri"},
      {R"({"type":"Type::OfflinePatchStatusReturnCode","status":{"deploymentId":)"
       R"("01234567-89AB-CDEF-0123-456789ABCDEF","machineId":1,"patchId":2,)"
       R"("status":"PatchStateTarget::Executed","failure":false,"terminal":true,"timestamp":3}})",
       "retCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with values that none of the events contain, so that a partial write before the error
    // would be noticed.
    StatusRecord record;
    record.type = Type::OnlinePatchStatus;
    record.trackingUri = u"kept";
    try {
      // get_to fills the caller's record, whereas get would return a new one and leave nothing to
      // check after the error.
      nlohmann::json::parse(c.text).get_to(record);
      ADD_FAILURE() << "read without an error";
    } catch (const RecordFormatError& error) {
      // Only RecordFormatError is caught, so an exception of another kind leaves the test body and
      // fails the test.
      EXPECT_EQ(error.member(), c.member);
      EXPECT_NE(std::string(error.what()).find("\"" + c.member + "\""), std::string::npos)
          << error.what();
    }
    // A rejected element leaves the record as it was.
    EXPECT_EQ(record.type, Type::OnlinePatchStatus);
    EXPECT_EQ(record.trackingUri, u"kept");
  }
}

// Groups may be short or in lower case, and text after the last digit is ignored, but each
// separator and all eleven numbers must be there. Formatting always gives the full upper-case
// form: 1-2-3 becomes 00000001-0002-0003.
TEST(StatusRecordTest, GuidTextsAreReadUnderScanfRules) {
  using norv::trabo::common::formatGuidText;
  using norv::trabo::common::parseGuidText;
  struct Case {
    std::u16string text;
    bool parses;
    std::u16string formatted;
  };
  // The length 27 counts the 26 characters before the NUL and the NUL itself; without it the
  // string would end before the NUL. The digits after it must not complete the GUID.
  const Case cases[] = {
      {u"01234567-89AB-CDEF-0123-456789ABCDEF", true, u"01234567-89AB-CDEF-0123-456789ABCDEF"},
      {u"01234567-89ab-cdef-0123-456789abcdef", true, u"01234567-89AB-CDEF-0123-456789ABCDEF"},
      {u"1-2-3-0405-060708090A0B trailing", true, u"00000001-0002-0003-0405-060708090A0B"},
      {u"01234567-89AB-CDEF-0123-456789ABCD", false, u""},
      {u"01234567_89AB-CDEF-0123-456789ABCDEF", false, u""},
      {u"0123456\u00e9-89AB-CDEF-0123-456789ABCDEF", false, u""},
      {std::u16string(u"01234567-89AB-CDEF-0123-45\0", 27) + u"6789ABCDEF", false, u""},
      {u"", false, u""},
  };
  for (const auto& c : cases) {
    if (c.parses) {
      EXPECT_EQ(formatGuidText(parseGuidText(c.text)), c.formatted);
    } else {
      try {
        parseGuidText(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Bad GUID format");
      }
    }
  }
}

}  // namespace
