// The JSON forms of the cloud records, pinned (see support/json_forms.h).
#include <gtest/gtest.h>

#include "cloud/article_service.h"
#include "cloud/auth_service.h"
#include "cloud/requirement_service.h"
#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "support/json_forms.h"

namespace cloud_json_fields_test {

using testsupport::RoundTripJson;

// A listing's entry: the listed fields of a published task.
std::string ListedTaskRoundTrip(const utils::Json& in) {
  // The target is the same ApprovedTaskDetail that the row of that name uses, so the listed and
  // the full form differ through the functions that read and write the record, not through its
  // type. A field added to the struct therefore does not reach the listed form by itself; the
  // listed reader and writer decide that. The record is new on every call, so nothing read from
  // one input can show up in the result of the next.
  browser::ApprovedTaskDetail t;
  // A failed read has to come back as text, because this function stands in the same table column
  // as the RoundTripJson instances and must be callable like them. The "error: " prefix keeps the
  // result from being valid JSON, so a refusal cannot be mistaken for a record: the expected texts
  // in the table all begin with a brace. The result r lives only inside the if; a successful read
  // goes on to the writer below with t.
  if (auto r = browser::ReadListedTask(in, t); !r) return "error: " + r.error().What();
  // Writing through ListedTaskJson is what sets this form apart. The full form carries task_data
  // even in its default text, as null, while the listed form ends at updated_at. The
  // ApprovedTasksResponse row expects the same cut inside a list: an entry sent as
  // {"id":1,"task_data":{"a":1}} comes back with the twelve listed fields and no task_data, and a
  // null entry comes back as a record with id 0 and empty strings.
  return utils::DumpJson(browser::ListedTaskJson(t));
}

// A row holds a label, the round trip, a filled input, the text expected back, the default text
// and the kinds for each key, so a changed field touches several strings. Nested objects come back
// with sorted keys: config_schema {"b":1,"a":2} becomes {"a":2,"b":1}, while the record's own keys
// keep their written order. A key with n after the slash is present in the default text and one
// without is absent: type:s/ns stays as "", link:s/ is left out. Empty lists differ by record:
// data in RequirementListResponse is null, comments in RequirementDetailResponse is [].
const testsupport::JsonFormCase kCases[] = {
    {"CaptchaResponse", RoundTripJson<cloud::CaptchaResponse>, R"({"captchaId":"c","image":"data:i"})",
     R"({"captchaId":"c","image":"data:i"})", R"({"captchaId":"","image":""})", "captchaId:s/ns image:s/ns"},
    {"UserNotification", RoundTripJson<cloud::UserNotification>,
     R"({"id":"1","title":"t","content":"c","type":"info","link":"l","created_at":"2024-05-01"})",
     R"({"id":"1","title":"t","content":"c","type":"info","link":"l","created_at":"2024-05-01"})",
     R"({"id":"","title":"","content":"","type":"","created_at":""})",
     "id:s/ns title:s/ns content:s/ns type:s/ns link:s/ created_at:s/ns"},
    {"UserInfo", RoundTripJson<cloud::UserInfo>, R"({"id":7,"email":"e@x","role":"user"})",
     R"({"id":7,"email":"e@x","role":"user"})", R"({"id":0,"email":"","role":""})", "id:i/ni email:s/ns role:s/ns"},
    {"Requirement", RoundTripJson<cloud::Requirement>,
     R"({"id":1,"title":"t","status":"open","task_id":"tk","user_unread":true,"admin_unread":true,)"
     R"("created_at":"2024-05-01"})",
     R"({"id":1,"title":"t","status":"open","task_id":"tk","user_unread":true,"admin_unread":true,)"
     R"("created_at":"2024-05-01"})",
     R"({"id":0,"title":"","status":"","task_id":"","user_unread":false,"admin_unread":false,)"
     R"("created_at":""})",
     "id:i/ni title:s/ns status:s/ns task_id:s/ns user_unread:b/nb admin_unread:b/nb created_at:s/ns"},
    {"RequirementListResponse", RoundTripJson<cloud::RequirementListResponse>,
     R"({"total":1,"page":2,"page_size":3,"data":[{"id":1}]})",
     R"({"total":1,"page":2,"page_size":3,"data":[{"id":1,"title":"","status":"","task_id":"",)"
     R"("user_unread":false,"admin_unread":false,"created_at":""}]})",
     R"({"total":0,"page":0,"page_size":0,"data":null})", "total:i/ni page:i/ni page_size:i/ni data:a/na"},
    {"Comment", RoundTripJson<cloud::Comment>, R"({"id":1,"content":"c","username":"u","created_at":"2024-05-01"})",
     R"({"id":1,"content":"c","username":"u","created_at":"2024-05-01"})",
     R"({"id":0,"content":"","username":"","created_at":""})", "id:i/ni content:s/ns username:s/ns created_at:s/ns"},
    {"RequirementDetailResponse", RoundTripJson<cloud::RequirementDetailResponse>,
     R"({"id":1,"title":"t","description":"d","status":"done","task_id":"tk","task_definition":"{}",)"
     R"("config_schema":"[]","delivered_task_id":"dt","rating":5,"review":"r","reviewed_at":"2024-05-02",)"
     R"("username":"u","comments":[{"id":2}],"assigned_user_id":9,"assigned_username":"au",)"
     R"("assigned_user_email":"a@x"})",
     R"({"id":1,"title":"t","description":"d","status":"done","task_id":"tk","task_definition":"{}",)"
     R"("config_schema":"[]","delivered_task_id":"dt","rating":5,"review":"r","reviewed_at":"2024-05-02",)"
     R"("username":"u","comments":[{"id":2,"content":"","username":"","created_at":""}],)"
     R"("assigned_user_id":9,"assigned_username":"au","assigned_user_email":"a@x"})",
     R"({"id":0,"title":"","description":"","status":"","task_id":"","task_definition":"",)"
     R"("config_schema":"","delivered_task_id":null,"rating":null,"review":"","reviewed_at":null,)"
     R"("username":"","comments":[],"assigned_user_id":null,"assigned_username":"","assigned_user_email":""})",
     "id:i/ni title:s/ns description:s/ns status:s/ns task_id:s/ns task_definition:s/ns "
     "config_schema:s/ns delivered_task_id:s/ns rating:i/ni review:s/ns reviewed_at:s/ns username:s/ns "
     "comments:a/na assigned_user_id:i/ni assigned_username:s/ns assigned_user_email:s/ns"},
    {"CreateRequirementResponse", RoundTripJson<cloud::CreateRequirementResponse>, R"({"message":"m","id":4})",
     R"({"message":"m","id":4})", R"({"message":"","id":0})", "message:s/ns id:i/ni"},
    {"RemoteArticle", RoundTripJson<cloud::RemoteArticle>,
     R"({"id":1,"title":"t","summary":"s","content":"c","sort_order":-2,"created_at":"2024-05-01",)"
     R"("updated_at":"2024-05-02"})",
     R"({"id":1,"title":"t","summary":"s","content":"c","sort_order":-2,"created_at":"2024-05-01",)"
     R"("updated_at":"2024-05-02"})",
     R"({"id":0,"title":"","summary":"","content":"","sort_order":0,"created_at":"","updated_at":""})",
     "id:i/ni title:s/ns summary:s/ns content:s/ns sort_order:i/ni created_at:s/ns updated_at:s/ns"},
    {"MarketItem", RoundTripJson<cloud::MarketItem>,
     R"({"id":"1","type":"task","title":"t","description":"d","category_name":"c","author":"a",)"
     R"("updated_at":"2024-05-01","task_id":"tk","workflow_id":"wf","schema_version":"2",)"
     R"("config_schema":{"b":1,"a":2},"remote_task_id":"r","category_id":3,"status":"ok"})",
     R"({"id":"1","type":"task","title":"t","description":"d","category_name":"c","author":"a",)"
     R"("updated_at":"2024-05-01","task_id":"tk","workflow_id":"wf","schema_version":"2",)"
     R"("config_schema":{"a":2,"b":1},"remote_task_id":"r","category_id":3,"status":"ok"})",
     R"({"id":"","type":"","title":"","description":"","category_name":"","author":"","updated_at":"",)"
     R"("category_id":0})",
     "id:s/ns type:s/ns title:s/ns description:s/ns category_name:s/ns author:s/ns updated_at:s/ns task_id:s/ "
     "workflow_id:s/ schema_version:s/ config_schema:sifbao/sibao remote_task_id:s/ category_id:i/ni status:s/"},
    {"SearchMarketResponse", RoundTripJson<cloud::SearchMarketResponse>,
     R"({"items":[{"id":"1"}],"total":1,"page":2,"page_size":3})",
     R"({"items":[{"id":"1","type":"","title":"","description":"","category_name":"","author":"","updated_at":"",)"
     R"("category_id":0}],"total":1,"page":2,"page_size":3})",
     R"({"items":[],"total":0,"page":0,"page_size":0})", "items:a/na total:i/ni page:i/ni page_size:i/ni"},
    {"Category", RoundTripJson<cloud::MarketCategory>,
     R"({"id":1,"name":"n","description":"d","sort_order":-2,"created_at":"2024-05-01","updated_at":"2024-05-02"})",
     R"({"id":1,"name":"n","description":"d","sort_order":-2,"created_at":"2024-05-01","updated_at":"2024-05-02"})",
     R"({"id":0,"name":"","description":"","sort_order":0,"created_at":"","updated_at":""})",
     "id:i/ni name:s/ns description:s/ns sort_order:i/ni created_at:s/ns updated_at:s/ns"},
    {"CategoriesResponse", RoundTripJson<cloud::CategoriesResponse>, R"({"categories":[{"id":1}],"total":1})",
     R"({"categories":[{"id":1,"name":"","description":"","sort_order":0,"created_at":"","updated_at":""}],"total":1})",
     R"({"categories":[],"total":0})", "categories:a/na total:i/ni"},
    {"ReportResponse", RoundTripJson<cloud::ReportResponse>, R"({"message":"m","report_id":7})",
     R"({"message":"m","report_id":7})", R"({"message":"","report_id":0})", "message:s/ns report_id:i/ni"},
    {"ApprovedTaskDetail", RoundTripJson<browser::ApprovedTaskDetail>,
     R"({"id":1,"task_id":"tk","user_id":2,"remote_task_id":"r","title":"t","schema_version":"2",)"
     R"("description":"d","plugin_name":"p","cron_expression":"* * * * *","status":"ok","created_at":"c",)"
     R"("updated_at":"u","task_data":{"b":1,"a":2},"config_schema":[{"name":"x"}],"mcp_servers":{"m":{}}})",
     R"({"id":1,"task_id":"tk","user_id":2,"remote_task_id":"r","title":"t","schema_version":"2","description":"d","plugin_name":"p","cron_expression":"* * * * *","status":"ok","created_at":"c","updated_at":"u","task_data":{"a":2,"b":1},"config_schema":[{"name":"x"}],"mcp_servers":{"m":{}}})",
     R"({"id":0,"task_id":"","user_id":0,"remote_task_id":"","title":"","schema_version":"","description":"","plugin_name":"","cron_expression":"","status":"","created_at":"","updated_at":"","task_data":null})",
     "id:i/ni task_id:s/ns user_id:i/ni remote_task_id:s/ns title:s/ns schema_version:s/ns description:s/ns "
     "plugin_name:s/ns cron_expression:s/ns status:s/ns created_at:s/ns updated_at:s/ns task_data:o/no "
     "config_schema:sifbao/sibao mcp_servers:sifbao/sibao"},
    {"ApprovedTask", ListedTaskRoundTrip,
     R"({"id":1,"task_id":"tk","user_id":2,"remote_task_id":"r","title":"t","schema_version":"2",)"
     R"("description":"d","plugin_name":"p","cron_expression":"* * * * *","status":"ok","created_at":"c",)"
     R"("updated_at":"u"})",
     R"({"id":1,"task_id":"tk","user_id":2,"remote_task_id":"r","title":"t","schema_version":"2","description":"d","plugin_name":"p","cron_expression":"* * * * *","status":"ok","created_at":"c","updated_at":"u"})",
     R"({"id":0,"task_id":"","user_id":0,"remote_task_id":"","title":"","schema_version":"","description":"","plugin_name":"","cron_expression":"","status":"","created_at":"","updated_at":""})",
     "id:i/ni task_id:s/ns user_id:i/ni remote_task_id:s/ns title:s/ns schema_version:s/ns description:s/ns "
     "plugin_name:s/ns cron_expression:s/ns status:s/ns created_at:s/ns updated_at:s/ns"},
    {"ApprovedTasksResponse", RoundTripJson<cloud::ApprovedTasksResponse>,
     R"({"tasks":[{"id":1,"task_data":{"a":1}},null],"total":1,"page":2,"page_size":3})",
     R"({"tasks":[{"id":1,"task_id":"","user_id":0,"remote_task_id":"","title":"","schema_version":"","description":"","plugin_name":"","cron_expression":"","status":"","created_at":"","updated_at":""},{"id":0,"task_id":"","user_id":0,"remote_task_id":"","title":"","schema_version":"","description":"","plugin_name":"","cron_expression":"","status":"","created_at":"","updated_at":""}],"total":1,"page":2,"page_size":3})",
     R"({"tasks":[],"total":0,"page":0,"page_size":0})", "tasks:a/na total:i/ni page:i/ni page_size:i/ni"},
    {"WorkflowDetailResponse", RoundTripJson<cloud::WorkflowDetailResponse>,
     R"({"workflow":{"b":1,"a":2},"privateTasks":[{"d":1,"c":2}],"version":4})",
     R"({"workflow":{"a":2,"b":1},"privateTasks":[{"c":2,"d":1}],"version":4})",
     R"({"workflow":null,"privateTasks":null,"version":0})", "workflow:o/no privateTasks:a/na version:i/ni"},
    {"ShareWorkflowResponse", RoundTripJson<cloud::ShareWorkflowResponse>,
     R"({"workflow_id":"w","share_url":"u","share_key":"k"})", R"({"workflow_id":"w","share_url":"u","share_key":"k"})",
     R"({"workflow_id":""})", "workflow_id:s/ns share_url:s/ share_key:s/"},
};

// The test names no record itself, so a new row in the table is covered without a change here. The
// filled inputs give neighbouring numbers different values so that a mix-up shows: with total 1,
// page 2 and page_size 3, a reader that filled page from page_size would give back page 3 where
// the row expects 2. Keep that when adding rows, and avoid zeros and empty strings in the filled
// input, since they look the same as a field that was never read. The sort_order of -2 also pins
// that the sign survives.
TEST(JsonFields, CloudRecordsKeepTheirSentAndReadForms) {
  // All rows run inside one gtest case, so a filter can pick the whole table but not a single
  // record. A fatal assertion in a helper leaves only the helper, so the loop still goes on to the
  // next row; an exception that escapes it ends the test and leaves the later rows unchecked. To
  // trace a row to its type, read its second column and not its label: Category round-trips a
  // cloud::MarketCategory, and ApprovedTask reads a browser::ApprovedTaskDetail.
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace cloud_json_fields_test
