// Number conversion of the voice unit: the message numbers read as the C
// library's strtod reads them in the "C" locale, the same bits on every
// build (voice_number.cpp).
#ifndef QEM_VOICE_NUMBER_H
#define QEM_VOICE_NUMBER_H

// strtod's grammar in the "C" locale whatever locale the process has set
// (the decimal point is always '.'), with the same end position; the value
// correctly rounded to nearest whatever rounding mode the thread has set.
// errno is left alone; nothing is allocated and nothing is thrown.
double voice_strtod_c(const char *text, char **end);

// The same for a text whose first NUL is at `last` (its length is known, so
// it is not measured again). *end (when `end` is not null) is set
// as voice_strtod_c sets it.
double voice_strtod_in(const char *text, const char *last, const char **end);

#endif
