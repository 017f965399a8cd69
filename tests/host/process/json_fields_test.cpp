// The JSON forms of the crash report and the instance files, pinned (see
// support/json_forms.h).
#include <gtest/gtest.h>

#include "host/process/crash_log_service.h"
#include "host/process/instance_files.h"
#include "support/json_forms.h"

namespace host_json_fields_test {

using testsupport::RoundTripJson;

// In each row the two full texts are the same, so a complete record must come back unchanged: the
// +02:00 offset and the .25 fraction are kept, not converted to UTC. The third text holds the
// defaults. CrashReport's time is plain text and defaults to an empty string, while the times of
// the instance files default to 0001-01-01T00:00:00Z.
const testsupport::JsonFormCase kCases[] = {
    {"CrashReport", RoundTripJson<host::CrashReport>,
     R"({"message":"m","stack":"s","component":"c","url":"u","userAgent":"ua",)"
     R"("time":"2024-05-01T10:00:00+02:00"})",
     R"({"message":"m","stack":"s","component":"c","url":"u","userAgent":"ua",)"
     R"("time":"2024-05-01T10:00:00+02:00"})",
     R"({"message":"","stack":"","component":"","url":"","userAgent":"","time":""})",
     "message:s/ns stack:s/ns component:s/ns url:s/ns userAgent:s/ns time:s/ns"},
    {"InstanceMetadata", RoundTripJson<host::InstanceMetadata>,
     R"({"supervisor_pid":10,"child_pid":11,"executable_path":"/x","status":"running",)"
     R"("acquired_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:01.25+02:00"})",
     R"({"supervisor_pid":10,"child_pid":11,"executable_path":"/x","status":"running",)"
     R"("acquired_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:01.25+02:00"})",
     R"({"supervisor_pid":0,"child_pid":0,"executable_path":"","status":"",)"
     R"("acquired_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})",
     "supervisor_pid:i/ni child_pid:i/ni executable_path:s/ns status:s/ns acquired_at:/n updated_at:/n"},
    {"InstanceHeartbeat", RoundTripJson<host::InstanceHeartbeat>,
     R"({"supervisor_pid":10,"child_pid":11,"timestamp":"2024-05-01T10:00:00Z"})",
     R"({"supervisor_pid":10,"child_pid":11,"timestamp":"2024-05-01T10:00:00Z"})",
     R"({"supervisor_pid":0,"child_pid":0,"timestamp":"0001-01-01T00:00:00Z"})",
     "supervisor_pid:i/ni child_pid:i/ni timestamp:/n"},
};

// Each row brings its own round-trip function for its type, so one loop serves all three. Renaming
// a key or changing a default in one of the structs has to show up here. A further record type
// needs only a new row.
TEST(JsonFields, ProcessRecordsKeepTheirStoredForms) {
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace host_json_fields_test
