// The JSON form of an update description, pinned (see support/json_forms.h).
#include <gtest/gtest.h>

#include "desktop/update/update_service.h"
#include "support/json_forms.h"

namespace desktop_json_fields_test {

using testsupport::RoundTripJson;

// The two long texts are identical and fill five fields. The short one holds four empty strings
// and no sha256, so sha256 is the one field that may be left out.
const testsupport::JsonFormCase kCases[] = {
    {"UpdateInfo", RoundTripJson<desktop::UpdateInfo>,
     R"({"version":"1.2.3","download_url":"https://x/a.deb","release_notes":"n","pub_date":"2024-05-01",)"
     R"("sha256":"ab"})",
     R"({"version":"1.2.3","download_url":"https://x/a.deb","release_notes":"n","pub_date":"2024-05-01",)"
     R"("sha256":"ab"})",
     R"({"version":"","download_url":"","release_notes":"","pub_date":""})",
     "version:s/ns download_url:s/ns release_notes:s/ns pub_date:s/ns sha256:s/"},
};

TEST(JsonFields, UpdateInfoKeepsItsForm) {
  // A new case for this file goes in kCases; the loop picks it up.
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace desktop_json_fields_test
