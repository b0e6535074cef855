// Qt's own texts in the program's language.
#pragma once

class QTranslator;

namespace rp {

// Loads Qt's translation into `traducao` and installs it: the user's locale when it is a
// Portuguese one, Brazilian Portuguese otherwise (the program's own texts are). False when
// the translation is not installed (Debian's qt6-translations-l10n).
bool traduzQt(QTranslator& traducao);

} // namespace rp
