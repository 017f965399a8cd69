#include "core/model/step.h"

#include "utils/json_codec.h"

namespace model {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;
using utils::Result;

Result<void> ReadJson(const Json& v, AiConfig& o) {
  return JsonReader(v, "AiConfig")
      .Field("provider", o.provider)
      .Field("prompt", o.prompt)
      .Field("model", o.model)
      .Field("selectedMcps", o.selected_mcps)
      .Field("data", o.data)
      .Done();
}

Json ToJson(const AiConfig& c) {
  return JsonWriter()
      .Omit("provider", c.provider)
      .Omit("prompt", c.prompt)
      .Omit("model", c.model)
      .Omit("selectedMcps", c.selected_mcps)
      .Omit("data", c.data)
      .Take();
}

Result<void> ReadJson(const Json& v, HttpFormFile& o) {
  return JsonReader(v, "HttpFormFile")
      .Field("field", o.field)
      .Field("path", o.path)
      .Field("url", o.url)
      .Field("filename", o.filename)
      .Done();
}

Json ToJson(const HttpFormFile& f) {
  return JsonWriter()
      .Omit("field", f.field)
      .Omit("path", f.path)
      .Omit("url", f.url)
      .Omit("filename", f.filename)
      .Take();
}

Result<void> ReadJson(const Json& v, HttpConfig& o) {
  return JsonReader(v, "HttpConfig")
      .Field("method", o.method)
      .Field("url", o.url)
      .Field("headers", o.headers)
      .Any("body", o.body)
      .AnyObject("formFields", o.form_fields)
      .Field("formFiles", o.form_files)
      .Field("responseType", o.response_type)
      .Field("timeout", o.timeout)
      .Field("ignoreHttpError", o.ignore_http_error)
      .Done();
}

Json ToJson(const HttpConfig& c) {
  return JsonWriter()
      .Omit("method", c.method)
      .Omit("url", c.url)
      .Omit("headers", c.headers)
      .OmitAny("body", c.body)
      .Omit("formFields", c.form_fields)
      .Omit("formFiles", c.form_files)
      .Omit("responseType", c.response_type)
      .Omit("timeout", c.timeout)
      .Omit("ignoreHttpError", c.ignore_http_error)
      .Take();
}

Result<void> ReadJson(const Json& v, LoopMonitor& o) {
  return JsonReader(v, "LoopMonitor")
      .Field("url", o.url)
      .Field("matchType", o.match_type)
      .Field("debounce", o.debounce)
      .Done();
}

Json ToJson(const LoopMonitor& m) {
  return JsonWriter().Omit("url", m.url).Omit("matchType", m.match_type).Omit("debounce", m.debounce).Take();
}

Result<void> ReadJson(const Json& v, DownloadConfig& o) {
  return JsonReader(v, "DownloadConfig").Any("items", o.items).Field("subdir", o.subdir).Any("chunk", o.chunk).Done();
}

Json ToJson(const DownloadConfig& c) {
  return JsonWriter().OmitAny("items", c.items).Omit("subdir", c.subdir).OmitAny("chunk", c.chunk).Take();
}

Result<void> ReadJson(const Json& v, UploadConfig& o) {
  return JsonReader(v, "UploadConfig")
      .Any("files", o.files)
      .Field("dropZoneSelector", o.drop_zone_selector)
      .Field("inputSelector", o.input_selector)
      .Done();
}

Json ToJson(const UploadConfig& c) {
  return JsonWriter()
      .OmitAny("files", c.files)
      .Omit("dropZoneSelector", c.drop_zone_selector)
      .Omit("inputSelector", c.input_selector)
      .Take();
}

Result<void> ReadJson(const Json& v, Step& o) {
  return JsonReader(v, "Step")
      .Field("id", o.id)
      .Field("action", o.action)
      .Field("description", o.description)
      .Field("comment", o.comment)
      .Field("condition", o.condition)
      .Field("outputVar", o.output_var)
      .Field("onError", o.on_error)
      .Field("retry", o.retry)
      .Field("retryDelay", o.retry_delay)
      .Field("timeout", o.timeout)
      .Field("waitAfter", o.wait_after)
      .Field("waitBefore", o.wait_before)
      .Field("css", o.css)
      .Field("selector", o.selector)
      .Any("iframeSelector", o.iframe_selector)
      .Field("sourceSelector", o.source_selector)
      .Field("targetSelector", o.target_selector)
      .Field("text", o.text)
      .Field("key", o.key)
      .Field("value", o.value)
      .Field("mode", o.mode)
      .Field("attributeName", o.attribute_name)
      .Field("script", o.script)
      .Field("inputVar", o.input_var)
      .Field("target", o.target)
      .AnyObject("schema", o.schema)
      .Field("itemSelector", o.item_selector)
      .Field("rootSelector", o.root_selector)
      .Field("x", o.x)
      .Field("y", o.y)
      .Field("offsetX", o.offset_x)
      .Field("offsetY", o.offset_y)
      .Field("sourceX", o.source_x)
      .Field("sourceY", o.source_y)
      .Field("targetX", o.target_x)
      .Field("targetY", o.target_y)
      .Field("button", o.button)
      .Field("clickCount", o.click_count)
      .Field("modifiers", o.modifiers)
      .Field("url", o.url)
      .Field("matchType", o.match_type)
      .Field("opensTab", o.opens_tab)
      .Field("pattern", o.pattern)
      .Field("filename", o.filename)
      .Field("trusted", o.trusted)
      .Field("while", o.while_expr)
      .Any("items", o.items)
      .Field("loopVar", o.loop_var)
      .Field("steps", o.steps)
      .Field("maxLoopIterations", o.max_loop_iterations)
      .Field("loopWait", o.loop_wait)
      .Field("monitor", o.monitor)
      .Field("aiConfig", o.ai_config)
      .Field("downloadConfig", o.download_config)
      .Field("uploadConfig", o.upload_config)
      .Field("httpConfig", o.http_config)
      .Field("message", o.message)
      .Field("duration", o.duration)
      .Field("direction", o.direction)
      .Field("repeat", o.repeat)
      .Field("filePath", o.file_path)
      .Done();
}

Json ToJson(const Step& s) {
  return JsonWriter()
      .Omit("id", s.id)
      .Put("action", s.action)
      .Omit("description", s.description)
      .Omit("comment", s.comment)
      .Omit("condition", s.condition)
      .Omit("outputVar", s.output_var)
      .Omit("onError", s.on_error)
      .Omit("retry", s.retry)
      .Omit("retryDelay", s.retry_delay)
      .Omit("timeout", s.timeout)
      .Omit("waitAfter", s.wait_after)
      .Omit("waitBefore", s.wait_before)
      .Omit("css", s.css)
      .Omit("selector", s.selector)
      .OmitAny("iframeSelector", s.iframe_selector)
      .Omit("sourceSelector", s.source_selector)
      .Omit("targetSelector", s.target_selector)
      .Omit("text", s.text)
      .Omit("key", s.key)
      .Omit("value", s.value)
      .Omit("mode", s.mode)
      .Omit("attributeName", s.attribute_name)
      .Omit("script", s.script)
      .Omit("inputVar", s.input_var)
      .Omit("target", s.target)
      .Omit("schema", s.schema)
      .Omit("itemSelector", s.item_selector)
      .Omit("rootSelector", s.root_selector)
      .Omit("x", s.x)
      .Omit("y", s.y)
      .Omit("offsetX", s.offset_x)
      .Omit("offsetY", s.offset_y)
      .Omit("sourceX", s.source_x)
      .Omit("sourceY", s.source_y)
      .Omit("targetX", s.target_x)
      .Omit("targetY", s.target_y)
      .Omit("button", s.button)
      .Omit("clickCount", s.click_count)
      .Omit("modifiers", s.modifiers)
      .Omit("url", s.url)
      .Omit("matchType", s.match_type)
      .Omit("opensTab", s.opens_tab)
      .Omit("pattern", s.pattern)
      .Omit("filename", s.filename)
      .Omit("trusted", s.trusted)
      .Omit("while", s.while_expr)
      .OmitAny("items", s.items)
      .Omit("loopVar", s.loop_var)
      .Omit("steps", s.steps)
      .Omit("maxLoopIterations", s.max_loop_iterations)
      .Omit("loopWait", s.loop_wait)
      .Omit("monitor", s.monitor)
      .Omit("aiConfig", s.ai_config)
      .Omit("downloadConfig", s.download_config)
      .Omit("uploadConfig", s.upload_config)
      .Omit("httpConfig", s.http_config)
      .Omit("message", s.message)
      .Omit("duration", s.duration)
      .Omit("direction", s.direction)
      .Omit("repeat", s.repeat)
      .Omit("filePath", s.file_path)
      .Take();
}

}  // namespace model
