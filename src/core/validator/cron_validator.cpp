/*
 * Lets an empty expression pass and hands any other to the cron parser, whose error becomes the
 * cause of the translated message.
 */
#include "core/validator/cron_validator.h"

#include <string>

#include "core/i18n/i18n.h"
#include "utils/cron.h"

namespace validator {

utils::Result<void> ValidateCronExpression(std::string_view expr) {
  if (expr.empty()) return {};
  auto parsed = utils::ParseCron(expr);
  if (!parsed) {
    return utils::Fail(
        utils::Error::WithCause(i18n::T("common.cronInvalid") + " " + parsed.error().What(), parsed.error()));
  }
  return {};
}

}  // namespace validator
