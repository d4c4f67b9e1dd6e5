#pragma once
// Wire constants shared by the engine client and the engine server: message
// tags, protocol codes, type OIDs and the SQLSTATEs either side sends.
// Nothing else spells these values.

#include <cstdint>
#include <string_view>

namespace orvandb::core::protocol {

namespace tag {
// Frontend (client to server).
inline constexpr char kQuery = 'Q';
inline constexpr char kParse = 'P';
inline constexpr char kBind = 'B';
inline constexpr char kDescribe = 'D';
inline constexpr char kExecute = 'E';
inline constexpr char kSync = 'S';
inline constexpr char kClose = 'C';
inline constexpr char kFlush = 'H';
inline constexpr char kTerminate = 'X';
inline constexpr char kPasswordMessage = 'p';  // also SASLInitialResponse / SASLResponse
inline constexpr char kCopyData = 'd';
inline constexpr char kCopyDone = 'c';
inline constexpr char kCopyFail = 'f';

// Backend (server to client).
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
inline constexpr char kDataRow = 'D';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kParseComplete = '1';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kNoData = 'n';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kParameterDescription = 't';
inline constexpr char kCopyInResponse = 'G';
inline constexpr char kCopyOutResponse = 'H';
inline constexpr char kCopyBothResponse = 'W';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kNegotiateProtocolVersion = 'v';
}  // namespace tag

// Codes in the first packet of a connection.
inline constexpr std::int32_t kProtocolVersion3 = 196608;  // 3.0
inline constexpr std::int32_t kCancelRequestCode = 80877102;
inline constexpr std::int32_t kSslRequestCode = 80877103;
inline constexpr std::int32_t kGssEncRequestCode = 80877104;

// Authentication request kinds (body of 'R').
namespace auth {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kCleartextPassword = 3;
inline constexpr std::int32_t kMd5Password = 5;
inline constexpr std::int32_t kSasl = 10;
inline constexpr std::int32_t kSaslContinue = 11;
inline constexpr std::int32_t kSaslFinal = 12;
}  // namespace auth

// ReadyForQuery transaction status.
namespace txn {
inline constexpr char kIdle = 'I';
inline constexpr char kInBlock = 'T';
inline constexpr char kFailed = 'E';
}  // namespace txn

// Result format codes: text, PostgreSQL binary, and the engine's own binary.
namespace format {
inline constexpr std::int16_t kText = 0;
inline constexpr std::int16_t kBinary = 1;
inline constexpr std::int16_t kOrvanBinary = 2;
}  // namespace format

// Start-up option that selects the engine's binary result format.
inline constexpr std::string_view kResultFormatOption = "result_format_code";
inline constexpr std::string_view kResultFormatOrvanBinary = "OrvanBinary";

// The application_name every pooled connection starts with. The engine keeps
// a reserve of its connection slots that such connections may not take, so
// that a crowd of pooled connections never locks out a new session's own.
inline constexpr std::string_view kApplicationNameOption = "application_name";
inline constexpr std::string_view kPoolApplicationName = "orvandb-pool";

// Type OIDs.
namespace oid {
inline constexpr std::uint32_t kBool = 16;
inline constexpr std::uint32_t kBytea = 17;
inline constexpr std::uint32_t kChar = 18;
inline constexpr std::uint32_t kInt8 = 20;
inline constexpr std::uint32_t kInt2 = 21;
inline constexpr std::uint32_t kInt4 = 23;
inline constexpr std::uint32_t kText = 25;
inline constexpr std::uint32_t kOid = 26;
inline constexpr std::uint32_t kJson = 114;
inline constexpr std::uint32_t kFloat4 = 700;
inline constexpr std::uint32_t kFloat8 = 701;
inline constexpr std::uint32_t kBpchar = 1042;
inline constexpr std::uint32_t kVarchar = 1043;
inline constexpr std::uint32_t kDate = 1082;
inline constexpr std::uint32_t kTime = 1083;
inline constexpr std::uint32_t kTimestamp = 1114;
inline constexpr std::uint32_t kTimestampTz = 1184;
inline constexpr std::uint32_t kInterval = 1186;
inline constexpr std::uint32_t kNumeric = 1700;
inline constexpr std::uint32_t kGeography = 5003;
}  // namespace oid

// What a Describe or Close names.
namespace target {
inline constexpr char kStatement = 'S';
inline constexpr char kPortal = 'P';
}  // namespace target

// The one SASL mechanism the client speaks.
inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

// Largest CopyData payload whose length field (payload + 4) still fits in an
// unsigned 32-bit number.
inline constexpr std::uint64_t kMaxCopyDataPayload = 4'294'967'291ull;

// Error and notice field codes.
namespace field {
inline constexpr char kSeverity = 'S';
inline constexpr char kSeverityNonLocalized = 'V';
inline constexpr char kSqlState = 'C';
inline constexpr char kMessage = 'M';
inline constexpr char kDetail = 'D';
inline constexpr char kHint = 'H';
inline constexpr char kPosition = 'P';
}  // namespace field

// SQLSTATEs that either side produces or tests for.
namespace sqlstate {
inline constexpr std::string_view kSuccessfulCompletion = "00000";
inline constexpr std::string_view kActiveTransaction = "25001";
inline constexpr std::string_view kNoActiveTransaction = "25P01";
inline constexpr std::string_view kInFailedTransaction = "25P02";
inline constexpr std::string_view kReadOnlyTransaction = "25006";
inline constexpr std::string_view kInvalidTransactionState = "25000";
inline constexpr std::string_view kFeatureNotSupported = "0A000";
inline constexpr std::string_view kProtocolViolation = "08P01";
// The class every connection exception's SQLSTATE begins with.
inline constexpr std::string_view kConnectionExceptionClass = "08";
inline constexpr std::string_view kInvalidPassword = "28P01";
inline constexpr std::string_view kInvalidAuthorization = "28000";
// The class every authorization failure's SQLSTATE begins with.
inline constexpr std::string_view kInvalidAuthorizationClass = "28";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kAdminShutdown = "57P01";
inline constexpr std::string_view kCrashShutdown = "57P02";
inline constexpr std::string_view kCannotConnectNow = "57P03";
inline constexpr std::string_view kTooManyConnections = "53300";
inline constexpr std::string_view kOutOfMemory = "53200";
inline constexpr std::string_view kDiskFull = "53100";
inline constexpr std::string_view kSyntaxError = "42601";
inline constexpr std::string_view kInsufficientPrivilege = "42501";
inline constexpr std::string_view kUndefinedTable = "42P01";
inline constexpr std::string_view kUndefinedColumn = "42703";
inline constexpr std::string_view kUndefinedFunction = "42883";
inline constexpr std::string_view kUndefinedObject = "42704";
inline constexpr std::string_view kDuplicateTable = "42P07";
inline constexpr std::string_view kDuplicateSchema = "42P06";
inline constexpr std::string_view kDuplicateColumn = "42701";
inline constexpr std::string_view kDuplicateObject = "42710";
inline constexpr std::string_view kDuplicateDatabase = "42P04";
inline constexpr std::string_view kAmbiguousColumn = "42702";
inline constexpr std::string_view kGroupingError = "42803";
inline constexpr std::string_view kWindowingError = "42P20";
inline constexpr std::string_view kWrongObjectType = "42809";
inline constexpr std::string_view kDatatypeMismatch = "42804";
inline constexpr std::string_view kInvalidCatalogName = "3D000";
inline constexpr std::string_view kInvalidSchemaName = "3F000";
inline constexpr std::string_view kObjectInUse = "55006";
inline constexpr std::string_view kObjectNotInPrerequisiteState = "55000";
inline constexpr std::string_view kInvalidSqlStatementName = "26000";
inline constexpr std::string_view kInvalidCursorName = "34000";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kUndefinedFile = "58P01";
inline constexpr std::string_view kNumericValueOutOfRange = "22003";
inline constexpr std::string_view kInvalidTextRepresentation = "22P02";
inline constexpr std::string_view kBadCopyFileFormat = "22P04";
inline constexpr std::string_view kInvalidParameterValue = "22023";
inline constexpr std::string_view kDivisionByZero = "22012";
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kProgramLimitExceeded = "54000";
inline constexpr std::string_view kTooManyColumns = "54011";
inline constexpr std::string_view kInternalError = "XX000";
inline constexpr std::string_view kIoError = "58030";
inline constexpr std::string_view kDependentObjectsStillExist = "2BP01";
}  // namespace sqlstate

// Error texts that tell apart conditions sharing one SQLSTATE.
namespace message {
// 0A000 for a prepared statement whose result columns changed (its table was
// altered) after they were described: nothing of it ran.
inline constexpr std::string_view kPlanChanged = "cached plan must not change result type";
}  // namespace message

}  // namespace orvandb::core::protocol
