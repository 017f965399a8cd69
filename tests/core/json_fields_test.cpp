// The stored and sent JSON forms of the core records, pinned (see
// support/json_forms.h for what a row holds).
#include <gtest/gtest.h>

#include <string>

#include "core/config/config.h"
#include "core/db/records.h"
#include "core/eventbus/bus.h"
#include "core/eventbus/step_operation_service.h"
#include "core/logger/task_records.h"
#include "core/model/step.h"
#include "core/model/task_definition.h"
#include "core/model/variable_config.h"
#include "core/model/workflow_data.h"
#include "core/model/workflow_graph.h"
#include "core/store/db_service.h"
#include "support/json_forms.h"

namespace json_fields_test {

using testsupport::RoundTripJson;

// The number 9007199254740993 is 2^53 + 1, the first whole number a double can't hold. In most
// free-form values it comes out as 9007199254740992, but Response.data and MCPServerDTO.tools keep
// it exact, so those two must not be moved to the lossy handling, nor the others away from it
// unnoticed. A record's own fields are written in a fixed order, while keys inside maps and
// free-form objects are sorted: env {"B","A"} becomes {"A","B"}. Times keep their fraction and
// offset, so "10:00:00.5+08:00" is not turned into UTC.
const testsupport::JsonFormCase kCases[] = {
    {"AIProviderConfig", RoundTripJson<config::AIProviderConfig>,
     R"({"api_key":"k","base_url":"u","model":"m","proxy":"p"})",
     R"({"api_key":"k","base_url":"u","model":"m","proxy":"p"})",
     R"({"api_key":"","base_url":"","model":"","proxy":""})", "api_key:s/ns base_url:s/ns model:s/ns proxy:s/ns"},
    {"MCPConfig", RoundTripJson<config::MCPConfig>,
     R"({"name":"n","type":"sse","command":"c","url":"u","args":["a"],"env":{"B":"2","A":"1"},"tools":"t",)"
     R"("enabled":true})",
     R"({"name":"n","type":"sse","command":"c","url":"u","args":["a"],"env":{"A":"1","B":"2"},"tools":"t",)"
     R"("enabled":true})",
     R"({"name":"","type":"","command":"","url":"","args":null,"env":null,"enabled":false})",
     "name:s/ns type:s/ns command:s/ns url:s/ns args:a/na env:o/no tools:s/ enabled:b/nb"},
    {"Config", RoundTripJson<config::Config>,
     R"({"ai_providers":{"z":{},"a":{"model":"m"}},"mcps":{"s":{"name":"n"}},"server_url":"u",)"
     R"("api_token":"a","plugin_token":"p"})",
     R"({"ai_providers":{"a":{"api_key":"","base_url":"","model":"m","proxy":""},"z":{"api_key":"",)"
     R"("base_url":"","model":"","proxy":""}},"mcps":{"s":{"name":"n","type":"","command":"","url":"",)"
     R"("args":null,"env":null,"enabled":false}},"server_url":"u","api_token":"a","plugin_token":"p"})",
     R"({"ai_providers":null,"mcps":null,"server_url":"","api_token":"","plugin_token":""})",
     "ai_providers:o/no mcps:o/no server_url:s/ns api_token:s/ns plugin_token:s/ns"},
    {"WindowState", RoundTripJson<config::WindowState>, R"({"width":1,"height":2,"x":-3,"y":4,"hidden":true})",
     R"({"width":1,"height":2,"x":-3,"y":4,"hidden":true})", R"({"width":0,"height":0,"x":0,"y":0,"hidden":false})",
     "width:i/ni height:i/ni x:i/ni y:i/ni hidden:b/nb"},
    {"AppState", RoundTripJson<config::AppState>, R"({"window_state":{"width":1}})",
     R"({"window_state":{"width":1,"height":0,"x":0,"y":0,"hidden":false}})",
     R"({"window_state":{"width":0,"height":0,"x":0,"y":0,"hidden":false}})", "window_state:o/no"},
    {"AiConfig", RoundTripJson<model::AiConfig>,
     R"({"provider":"p","prompt":"q","model":"m","selectedMcps":{"s":["t"]},"data":{"k":"v"}})",
     R"({"provider":"p","prompt":"q","model":"m","selectedMcps":{"s":["t"]},"data":{"k":"v"}})", R"({})",
     "provider:s/ prompt:s/ model:s/ selectedMcps:o/ data:o/"},
    {"HttpFormFile", RoundTripJson<model::HttpFormFile>, R"({"field":"f","path":"p","url":"u","filename":"n"})",
     R"({"field":"f","path":"p","url":"u","filename":"n"})", R"({})", "field:s/ path:s/ url:s/ filename:s/"},
    {"HttpConfig", RoundTripJson<model::HttpConfig>,
     R"({"method":"POST","url":"u","headers":{"h":"v"},"body":{"n":9007199254740993,"b":[1]},)"
     R"("formFields":{"n":9007199254740993,"b":[1]},"formFiles":[{"field":"f"}],"responseType":"json",)"
     R"("timeout":5,"ignoreHttpError":true})",
     R"({"method":"POST","url":"u","headers":{"h":"v"},"body":{"b":[1],"n":9007199254740992},)"
     R"("formFields":{"b":[1],"n":9007199254740992},"formFiles":[{"field":"f"}],"responseType":"json",)"
     R"("timeout":5,"ignoreHttpError":true})",
     R"({})",
     "method:s/ url:s/ headers:o/ body:sifbao/sibao formFields:o/ formFiles:a/ responseType:s/ timeout:i/ "
     "ignoreHttpError:b/"},
    {"LoopMonitor", RoundTripJson<model::LoopMonitor>, R"({"url":"u","matchType":"regex","debounce":3})",
     R"({"url":"u","matchType":"regex","debounce":3})", R"({})", "url:s/ matchType:s/ debounce:i/"},
    {"DownloadConfig", RoundTripJson<model::DownloadConfig>,
     R"({"items":{"n":9007199254740993,"b":[1]},"subdir":"d","chunk":9007199254740993})",
     R"({"items":{"b":[1],"n":9007199254740992},"subdir":"d","chunk":9007199254740992})", R"({})",
     "items:sifbao/sibao subdir:s/ chunk:sifbao/sibao"},
    {"UploadConfig", RoundTripJson<model::UploadConfig>,
     R"({"files":["f",9007199254740993],"dropZoneSelector":"d","inputSelector":"i"})",
     R"({"files":["f",9007199254740992],"dropZoneSelector":"d","inputSelector":"i"})", R"({})",
     "files:sifbao/sibao dropZoneSelector:s/ inputSelector:s/"},
    {"Step", RoundTripJson<model::Step>,
     R"({"id":"s1","action":"loop","description":"d","comment":"c","condition":"k","outputVar":"o",)"
     R"("onError":"continue","retry":1,"retryDelay":2,"timeout":3,"waitAfter":4,"waitBefore":5,"css":"c",)"
     R"("selector":"s","iframeSelector":9007199254740993,"sourceSelector":"ss","targetSelector":"ts",)"
     R"("text":"t","key":"Enter","value":"v","mode":"m","attributeName":"a","script":"js","inputVar":"iv",)"
     R"("target":"tg","schema":{"n":9007199254740993,"b":[1]},"itemSelector":"is","rootSelector":"rs","x":6,)"
     R"("y":7,"offsetX":8,"offsetY":9,"sourceX":10,"sourceY":11,"targetX":12,"targetY":13,"button":"left",)"
     R"("clickCount":2,"modifiers":{"shift":true,"ctrl":false},"url":"u","matchType":"exact",)"
     R"("opensTab":true,"pattern":"p","filename":"f","trusted":true,"while":"w",)"
     R"("items":{"n":9007199254740993,"b":[1]},"loopVar":"lv","steps":[{"action":"click"}],)"
     R"("maxLoopIterations":14,"loopWait":15,"monitor":{},"aiConfig":{},"downloadConfig":{},)"
     R"("uploadConfig":{},"httpConfig":{},"message":"msg","duration":16,"direction":"down","repeat":17,)"
     R"("filePath":"fp"})",
     R"({"id":"s1","action":"loop","description":"d","comment":"c","condition":"k","outputVar":"o",)"
     R"("onError":"continue","retry":1,"retryDelay":2,"timeout":3,"waitAfter":4,"waitBefore":5,"css":"c",)"
     R"("selector":"s","iframeSelector":9007199254740992,"sourceSelector":"ss","targetSelector":"ts",)"
     R"("text":"t","key":"Enter","value":"v","mode":"m","attributeName":"a","script":"js","inputVar":"iv",)"
     R"("target":"tg","schema":{"b":[1],"n":9007199254740992},"itemSelector":"is","rootSelector":"rs","x":6,)"
     R"("y":7,"offsetX":8,"offsetY":9,"sourceX":10,"sourceY":11,"targetX":12,"targetY":13,"button":"left",)"
     R"("clickCount":2,"modifiers":{"ctrl":false,"shift":true},"url":"u","matchType":"exact",)"
     R"("opensTab":true,"pattern":"p","filename":"f","trusted":true,"while":"w","items":{"b":[1],)"
     R"("n":9007199254740992},"loopVar":"lv","steps":[{"action":"click"}],"maxLoopIterations":14,)"
     R"("loopWait":15,"monitor":{},"aiConfig":{},"downloadConfig":{},"uploadConfig":{},"httpConfig":{},)"
     R"("message":"msg","duration":16,"direction":"down","repeat":17,"filePath":"fp"})",
     R"({"action":""})",
     "id:s/ action:s/ns description:s/ comment:s/ condition:s/ outputVar:s/ onError:s/ retry:i/ "
     "retryDelay:i/ timeout:i/ waitAfter:i/ waitBefore:i/ css:s/ selector:s/ iframeSelector:sifbao/sibao "
     "sourceSelector:s/ targetSelector:s/ text:s/ key:s/ value:s/ mode:s/ attributeName:s/ script:s/ "
     "inputVar:s/ target:s/ schema:o/ itemSelector:s/ rootSelector:s/ x:i/ y:i/ offsetX:i/ offsetY:i/ "
     "sourceX:i/ sourceY:i/ targetX:i/ targetY:i/ button:s/ clickCount:i/ modifiers:o/ url:s/ "
     "matchType:s/ opensTab:b/ pattern:s/ filename:s/ trusted:b/ while:s/ items:sifbao/sibao loopVar:s/ "
     "steps:a/ maxLoopIterations:i/ loopWait:i/ monitor:o/o aiConfig:o/o downloadConfig:o/o "
     "uploadConfig:o/o httpConfig:o/o message:s/ duration:i/ direction:s/ repeat:i/ filePath:s/"},
    {"TaskSettings", RoundTripJson<model::TaskSettings>,
     R"({"defaultTimeout":1,"waitAfter":2,"useExistingTab":true,"recordVideo":true,)"
     R"("videoConfig":{"n":9007199254740993,"b":[1]}})",
     R"({"defaultTimeout":1,"waitAfter":2,"useExistingTab":true,"recordVideo":true,"videoConfig":{"b":[1],)"
     R"("n":9007199254740992}})",
     R"({})", "defaultTimeout:i/ waitAfter:i/ useExistingTab:b/ recordVideo:b/ videoConfig:o/"},
    {"OnFinishConfig", RoundTripJson<model::OnFinishConfig>,
     R"({"id":"i","comment":"c","prompt":"p","condition":"k","outputVar":"o","aiProvider":"a","model":"m",)"
     R"("keepTabs":true,"data":{"n":9007199254740993,"b":[1]},"selectedMcps":{"s":["t"]},"errorPrompt":"ep",)"
     R"("errorAiProvider":"ea","errorModel":"em","errorSelectedMcps":{"e":[]},"errorOutputVar":"eo"})",
     R"({"id":"i","comment":"c","prompt":"p","condition":"k","outputVar":"o","aiProvider":"a","model":"m",)"
     R"("keepTabs":true,"data":{"b":[1],"n":9007199254740992},"selectedMcps":{"s":["t"]},"errorPrompt":"ep",)"
     R"("errorAiProvider":"ea","errorModel":"em","errorSelectedMcps":{"e":[]},"errorOutputVar":"eo"})",
     R"({})",
     "id:s/ comment:s/ prompt:s/ condition:s/ outputVar:s/ aiProvider:s/ model:s/ keepTabs:b/ data:o/ "
     "selectedMcps:o/ errorPrompt:s/ errorAiProvider:s/ errorModel:s/ errorSelectedMcps:o/ "
     "errorOutputVar:s/"},
    {"TaskDefinition", RoundTripJson<model::TaskDefinition>,
     R"({"schemaVersion":"1.0.0","taskId":"t","categoryId":3,"title":"T","description":"d","comment":"c",)"
     R"("targetUrl":"u","settings":{},"initialState":{"n":9007199254740993,"b":[1]},"shareLink":"l",)"
     R"("steps":[{"action":"click"}],"onFinish":{},"createdAt":"2024-05-01T10:00:00Z",)"
     R"("updatedAt":"2024-05-01T10:00:00.5+08:00","type":"plugin","pluginName":"pn",)"
     R"("configSchema":[{"keyPath":"k","defaultValue":9007199254740993}],"cronExpression":"* * * * *"})",
     R"({"schemaVersion":"1.0.0","taskId":"t","categoryId":3,"title":"T","description":"d","comment":"c",)"
     R"("targetUrl":"u","settings":{},"initialState":{"b":[1],"n":9007199254740992},"shareLink":"l",)"
     R"("steps":[{"action":"click"}],"onFinish":{},"createdAt":"2024-05-01T10:00:00Z",)"
     R"("updatedAt":"2024-05-01T10:00:00.5+08:00","type":"plugin","pluginName":"pn",)"
     R"("configSchema":[{"defaultValue":9007199254740992,"keyPath":"k"}],"cronExpression":"* * * * *"})",
     R"({"schemaVersion":"","taskId":"","steps":null,"createdAt":"0001-01-01T00:00:00Z",)"
     R"("updatedAt":"0001-01-01T00:00:00Z"})",
     "schemaVersion:s/ns taskId:s/ns categoryId:i/ title:s/ description:s/ comment:s/ targetUrl:s/ "
     "settings:o/o initialState:o/ shareLink:s/ steps:a/na onFinish:o/o createdAt:/n updatedAt:/n type:s/ "
     "pluginName:s/ configSchema:sifbao/sibao cronExpression:s/"},
    {"VariableConfig", RoundTripJson<model::VariableConfig>,
     R"({"keyPath":"k","label":"l","description":"d","type":"json","required":true,)"
     R"("defaultValue":{"n":9007199254740993,"b":[1]}})",
     R"({"keyPath":"k","label":"l","description":"d","type":"json","required":true,"defaultValue":{"b":[1],)"
     R"("n":9007199254740992}})",
     R"({"keyPath":"","label":"","type":"","required":false})",
     "keyPath:s/ns label:s/ns description:s/ type:s/ns required:b/nb defaultValue:sifbao/sibao"},
    {"WorkflowData", RoundTripJson<model::WorkflowData>,
     R"({"workflowId":"w","name":"n","description":"d","remoteWorkflowId":"r","shareLink":"l",)"
     R"("cronExpression":"c","nodes":[{"id":"a"}],"edges":[{"id":"e"}],"entryTaskId":"t","categoryId":7})",
     R"({"workflowId":"w","name":"n","description":"d","remoteWorkflowId":"r","shareLink":"l",)"
     R"("cronExpression":"c","nodes":[{"id":"a","type":"","position":null,"data":{}}],"edges":[{"id":"e",)"
     R"("source":"","target":"","data":{}}],"entryTaskId":"t","categoryId":7})",
     R"({"workflowId":"","name":"","description":"","remoteWorkflowId":"","shareLink":"",)"
     R"("cronExpression":"","nodes":null,"edges":null,"entryTaskId":"","categoryId":null})",
     "workflowId:s/ns name:s/ns description:s/ns remoteWorkflowId:s/ns shareLink:s/ns cronExpression:s/ns "
     "nodes:a/na edges:a/na entryTaskId:s/ns categoryId:i/ni"},
    {"OutputMappingItem", RoundTripJson<model::OutputMappingItem>, R"({"key":"k","value":"v"})",
     R"({"key":"k","value":"v"})", R"({"key":"","value":""})", "key:s/ns value:s/ns"},
    {"NodeData", RoundTripJson<model::NodeData>,
     R"({"taskId":"t","label":"l","config_schema":{"n":9007199254740993,"b":[1]},)"
     R"("outputMapping":[{"key":"k"}],"expression":"e","loopType":"for","count":9007199254740993,)"
     R"("source":"market","task":{"n":9007199254740993,"b":[1]}})",
     R"({"taskId":"t","label":"l","config_schema":{"b":[1],"n":9007199254740992},)"
     R"("outputMapping":[{"key":"k","value":""}],"expression":"e","loopType":"for","count":9007199254740992,)"
     R"("source":"market","task":{"b":[1],"n":9007199254740992}})",
     R"({})",
     "taskId:s/ label:s/ config_schema:sifbao/sibao outputMapping:a/ expression:s/ loopType:s/ "
     "count:sifbao/sibao source:s/ task:sifbao/sibao"},
    {"Position", RoundTripJson<model::Position>, R"({"x":1.5,"y":-2})", R"({"x":1.5,"y":-2})", R"({"x":0,"y":0})",
     "x:if/ni y:if/ni"},
    {"WorkflowNode", RoundTripJson<model::WorkflowNode>,
     R"({"id":"n","type":"task","position":{"x":1},"data":{"taskId":"t"},"parentId":"p"})",
     R"({"id":"n","type":"task","position":{"x":1,"y":0},"data":{"taskId":"t"},"parentId":"p"})",
     R"({"id":"","type":"","position":null,"data":{}})", "id:s/ns type:s/ns position:o/no data:o/no parentId:s/"},
    {"EdgeData", RoundTripJson<model::EdgeData>, R"({"condition":"c","stateMapping":{"b":"x","a":"y"}})",
     R"({"condition":"c","stateMapping":{"a":"y","b":"x"}})", R"({})", "condition:s/ stateMapping:o/"},
    {"WorkflowEdge", RoundTripJson<model::WorkflowEdge>,
     R"({"id":"e","source":"a","target":"b","sourceHandle":"true","targetHandle":"in",)"
     R"("data":{"condition":"c"},"type":"smooth","animated":true})",
     R"({"id":"e","source":"a","target":"b","sourceHandle":"true","targetHandle":"in",)"
     R"("data":{"condition":"c"},"type":"smooth","animated":true})",
     R"({"id":"","source":"","target":"","data":{}})",
     "id:s/ns source:s/ns target:s/ns sourceHandle:s/ targetHandle:s/ data:o/no type:s/ animated:b/"},
    {"Article", RoundTripJson<db::Article>,
     R"({"id":1,"title":"t","summary":"s","content":"c","sort_order":2,"created_at":"2024-05-01T10:00:00Z",)"
     R"("updated_at":"2024-05-02T10:00:00Z","deleted_at":"2024-05-03T10:00:00Z"})",
     R"({"id":1,"title":"t","summary":"s","content":"c","sort_order":2,"created_at":"2024-05-01T10:00:00Z",)"
     R"("updated_at":"2024-05-02T10:00:00Z","deleted_at":"2024-05-03T10:00:00Z"})",
     R"({"id":0,"title":"","summary":"","content":"","sort_order":0,"created_at":"0001-01-01T00:00:00Z",)"
     R"("updated_at":"0001-01-01T00:00:00Z"})",
     "id:i/ni title:s/ns summary:s/ns content:s/ns sort_order:i/ni created_at:/n updated_at:/n "
     "deleted_at:/"},
    {"Response", RoundTripJson<eventbus::Response>,
     R"({"success":true,"message":"m","error":"e","data":{"n":9007199254740993,"b":[1]}})",
     R"({"success":true,"message":"m","error":"e","data":{"b":[1],"n":9007199254740993}})", R"({"success":false})",
     "success:b/nb message:s/ error:s/ data:sifbao/sibao"},
    {"StepOperationResponse", RoundTripJson<eventbus::StepOperationResponse>,
     R"({"requestId":"r","success":true,"message":"m","error":"e"})",
     R"({"requestId":"r","success":true,"message":"m","error":"e"})", R"({"requestId":"","success":false})",
     "requestId:s/ns success:b/nb message:s/ error:s/"},
    {"TaskQueueItem", RoundTripJson<logger::TaskQueueItem>,
     R"({"taskId":"t","runId":"r","startTime":1,"addedTime":2,"status":"running",)"
     R"("result":{"n":9007199254740993,"b":[1]},"error":9007199254740993,"totalSteps":3,"currentStep":4})",
     R"({"taskId":"t","runId":"r","startTime":1,"addedTime":2,"status":"running","result":{"b":[1],)"
     R"("n":9007199254740992},"error":9007199254740992,"totalSteps":3,"currentStep":4})",
     R"({"taskId":"","status":""})",
     "taskId:s/ns runId:s/ startTime:i/ addedTime:i/ status:s/ns result:sifbao/sibao error:sifbao/sibao "
     "totalSteps:i/ currentStep:i/"},
    {"QueueData", RoundTripJson<logger::QueueData>,
     R"({"running":[{"taskId":"a"}],"queued":[],"finished":[{"taskId":"b"}]})",
     R"({"running":[{"taskId":"a","status":""}],"queued":[],"finished":[{"taskId":"b","status":""}]})",
     R"({"running":null,"queued":null,"finished":null})", "running:a/na queued:a/na finished:a/na"},
    {"MCPServerDTO", RoundTripJson<store::MCPServerDTO>,
     R"({"key":"k","name":"n","type":"stdio","command":"c","url":"u","args":["a"],"env":{"B":"2","A":"1"},)"
     R"("tools":{"n":9007199254740993,"b":[1]},"enabled":true})",
     R"({"key":"k","name":"n","type":"stdio","command":"c","url":"u","args":["a"],"env":{"A":"1","B":"2"},)"
     R"("tools":{"b":[1],"n":9007199254740993},"enabled":true})",
     R"({"key":"","name":"","type":"","command":"","url":"","args":null,"env":null,"tools":null,)"
     R"("enabled":false})",
     "key:s/ns name:s/ns type:s/ns command:s/ns url:s/ns args:a/na env:o/no tools:sifbao/nsibao "
     "enabled:b/nb"},
};

// The rows also pin what an empty field looks like, which readers of stored data depend on. Some
// fields are always written and others are dropped: an empty MCPConfig writes "args":null but no
// tools. A list that was never set is null while an empty one stays [], as "queued" in QueueData
// shows. Nested records are filled up by the same rules, so a window_state of {"width":1} gains
// zeros and false for the rest. Adding, renaming or reordering a field of a record therefore means
// changing its row in the same step, and a new record needs a row of its own.
TEST(JsonFields, CoreRecordsKeepTheirStoredAndSentForms) {
  for (const auto& c : kCases) testsupport::ExpectJsonForms(c);
}

}  // namespace json_fields_test
