// The built-in tables, one function per language, each defined in the file
// named after the language code.
#pragma once

#include "core/i18n/i18n.h"

namespace i18n::locales {

Table Arabic();      // ar
Table German();      // de
Table English();     // en
Table Spanish();     // es
Table French();      // fr
Table Hindi();       // hi
Table Indonesian();  // id
Table Italian();     // it
Table Japanese();    // ja
Table Korean();      // ko
Table Dutch();       // nl
Table Polish();      // pl
Table Portuguese();  // pt
Table Russian();     // ru
Table Thai();        // th
Table Turkish();     // tr
Table Vietnamese();  // vi
Table Chinese();     // zh

}  // namespace i18n::locales
