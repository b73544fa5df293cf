// Everyday command texts that take a parameter, and what each writes into the file "o" for a
// value: the judge must accept them all, under dash and bash alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quobex::runner::everyday {

// One row of the table: the shell text, a function giving the expected content of "o", and a flag
// for arithmetic. It stays a plain aggregate because everydayTexts() fills it with braces in
// member order; rows that leave out the last member get number = false.
struct EverydayText {
  // Names "o" relative to the directory the text starts in, so each run needs a directory of its
  // own, or one text would read another's result.
  std::string text;
  // The result is compared byte for byte, so it includes the newline that echo adds and that a
  // bare printf '<%s>' does not.
  std::function<std::string(const std::string&)> writes;  // what "o" holds for the value
  // Selects kEverydayNumber instead of kEverydayValue. An arithmetic row without this flag would
  // hand std::stoll the text "it's a ...", which makes it throw.
  bool number = false;                                    // takes a decimal integer (arithmetic)
};

// A value with blanks, both quotes, & and *, and the number for the arithmetic texts.
inline const std::string kEverydayValue = "it's a \"b\" & *";
// Kept small because one text counts up to it in a shell loop. It gives 43 for + 1, 84 for * 2 and
// 40 for - 2.
inline const std::string kEverydayNumber = "42";

// Captures both strings by copy, since the parameters are gone when the returned function is
// called. With "Hello " and "\n", the value x gives "Hello x\n".
inline std::function<std::string(const std::string&)> writes(std::string before, std::string after) {
  return [=](const std::string& v) { return before + v + after; };
}
// For texts that test the value without printing it. The fixed answer still depends on
// kEverydayValue: "amp" needs its &, and "it" needs it to begin with those letters.
inline std::function<std::string(const std::string&)> writesFixed(std::string s) {
  return [=](const std::string&) { return s; };
}
// Mirrors "tr a-z A-Z" on ASCII letters and leaves other bytes alone, so it's a "b" & * becomes
// IT'S A "B" & *.
inline std::string upper(std::string s) {
  for (char& c : s) {
    // The arithmetic yields an int, hence the cast: 'b' is 98 - 97 + 65 = 66, which is 'B'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
// Adds n, which may be negative, to the value read as a decimal integer: "42" with -2 gives
// "40\n". With n = 0 it expects the number back unchanged.
inline std::function<std::string(const std::string&)> plus(long long n, std::string after = "\n") {
  return [=](const std::string& v) { return std::to_string(std::stoll(v) + n) + after; };
}

// Many rows print through '<%s>' because printf repeats its format for each further argument: a
// value split at its blanks would show as <it's><a>... instead of one pair of brackets. A new row
// must leave its result in "o", print nothing elsewhere and end with 0, which is why the nohup row
// sends its notice to /dev/null.
inline std::vector<EverydayText> everydayTexts() {
  return {
      {"echo Hello {params} > o", writes("Hello ", "\n")},
      {"echo 'Hello, {params}!' > o", writes("Hello, ", "!\n")},
      {"echo \"Hello, {params}!\" > o", writes("Hello, ", "!\n")},
      {"printf '%s\\n' \"Dear {params},\" > o", writes("Dear ", ",\n")},
      {"printf '<%s>' http://127.0.0.1:1/{params} > o", writes("<http://127.0.0.1:1/", ">")},
      {"printf '<%s>' \"http://127.0.0.1:1/search?q={params}&n=1\" > o",
       writes("<http://127.0.0.1:1/search?q=", "&n=1>")},
      {"printf '<%s>' {params}% > o", writes("<", "%>")},
      {"echo \"{params}%\" > o", writes("", "%\n")},
      {"echo {params} | tr a-z A-Z > o", [](const std::string& v) { return upper(v) + "\n"; }},
      {"printf '%s' {params} | cat | cat > o", writes("", "")},
      {"printf '%s\\n' {params} | sort > o", writes("", "\n")},
      {"echo {params} > out.txt; cat out.txt > o", writes("", "\n")},
      {"echo {params} >> o", writes("", "\n")},
      {"mkdir -p logs && echo {params} >> logs/run.log && cat logs/run.log > o", writes("", "\n")},
      {"mkdir -p d && cd d && printf '<%s>' {params} > ../o", writes("<", ">")},
      {"cd . && echo {params} > o || echo failed > o", writes("", "\n")},
      {"( printf '<%s>' {params} ) > o", writes("<", ">")},
      {"{ echo {params}; echo done; } > o", writes("", "\ndone\n")},
      {"v={params}; printf '<%s>' \"$v\" > o", writes("<", ">")},
      {"v=\"{params}\"; printf '<%s>' \"$v\" > o", writes("<", ">")},
      {"name={params}; echo \"name=$name\" > o", writes("name=", "\n")},
      {"x=$(printf '%s' {params}); printf '<%s>' \"$x\" > o", writes("<", ">")},
      {"printf '<%s>' \"$(echo {params})\" > o", writes("<", ">")},
      {"export MSG={params}; printenv MSG > o", writes("", "\n")},
      {"export MSG=\"{params}\"; printenv MSG > o", writes("", "\n")},
      {"VAR={params} printenv VAR > o", writes("", "\n")},
      {"if [ -n {params} ]; then echo yes > o; fi", writesFixed("yes\n")},
      {"if [ \"{params}\" = x ]; then echo same; else echo other; fi > o", writesFixed("other\n")},
      {"case {params} in *'&'*) echo amp;; *) echo none;; esac > o", writesFixed("amp\n")},
      {"case \"{params}\" in it*) echo it;; *) echo no;; esac > o", writesFixed("it\n")},
      {"for f in {params}; do printf '<%s>' \"$f\"; done > o", writes("<", ">")},
      {"for w in a {params} b; do printf '<%s>' \"$w\"; done > o", writes("<a><", "><b>")},
      {"printf 'x\\n' > in; while read -r line; do printf '<%s|%s>' \"$line\" {params}; done < in > o",
       writes("<x|", ">")},
      {"printf 'first\\n' > in; read -r line < in; printf '<%s><%s>' \"$line\" {params} > o", writes("<first><", ">")},
      {"echo $(( {params} + 1 )) > o", plus(1), true},
      {"printf '%s' $(( {params} * 2 )) > o", [](const std::string& v) { return std::to_string(std::stoll(v) * 2); },
       true},
      {"n={params}; echo \"$((n - 2))\" > o", plus(-2), true},
      {"i=0; while [ $i -lt {params} ]; do i=$((i + 1)); done; echo $i > o", plus(0), true},
      {"timeout 5 printf '<%s>' {params} > o", writes("<", ">")},
      {"nohup printf '<%s>' {params} > o 2>/dev/null", writes("<", ">")},
      {"command printf '<%s>' {params} > o", writes("<", ">")},
      {"exec printf '<%s>' {params} > o", writes("<", ">")},
      {"echo \"Grüße, {params} – 中文\" > o", writes("Grüße, ", " – 中文\n")},
      {"printf '<%s>' ünï{params}cödé > o", writes("<ünï", "cödé>")},
      {"test -n {params} && echo set > o", writesFixed("set\n")},
      {"test -z {params} || echo nonempty > o", writesFixed("nonempty\n")},
      {"[ \"{params}\" = x ] || echo differs > o", writesFixed("differs\n")},
      {"printf '%s\\n' {params} > o", writes("", "\n")},
      {"printf '[%s]\\n' {params} {params} > o",
       [](const std::string& v) { return "[" + v + "]\n[" + v + "]\n"; }},
      {"printf '<%s>' > o", writes("<", ">")},  // no placeholder: the value is appended
      {"echo {params} > o # say it", writes("", "\n")},
      {"until true; do :; done; echo {params} > o", writes("", "\n")},
      {"true || echo no; echo {params} 2>&1 > o", writes("", "\n")},
      {"echo {params} | grep -F -- '\"b\"' > o", writes("", "\n")},
  };
}

}  // namespace quobex::runner::everyday
