// The third stage: whether a text may take a parameter at all, judged over what the shells build
// from it, by a positive list. Every rule holds for the whole text, not only for the commands that
// hold a placeholder: a value can travel through variables, positional parameters and the output of
// $( ) to any command of the text.
//  - Every command name is a plain word (no quote, no expansion); command, builtin, exec, time,
//    nohup and jobs -x are read through to the name they run.
//  - eval, trap, alias, shopt, enable, source, ., compgen, complete, mapfile, readarray, fc, let and
//    set -o / +o are refused wherever they stand, and so are declare, typeset, local, readonly and
//    export with any option (-n makes a name reference, -i evaluates what is assigned).
//  - The builtins that take variable names (those five, unset, read, wait, getopts, hash, test
//    with -v or -R) take only words the parameter cannot reach, or for the five, name=value with
//    a plain name; never a name with a subscript, which bash evaluates.
//  - printf takes the parameter only after a plain format; test and [ only as the operand of a
//    plain operator, or as their one argument.
//  - Variables that the shell evaluates or that choose what runs (OPTIND, RANDOM, PS4, PATH,
//    LD_PRELOAD, the locale...) are never given a value from an expansion, nor read into.
// And, after it, a second guard that needs no parser: a few words and character pairs refuse the
// parameter wherever they stand in the raw text, inside quotes and comments too, so that a reading
// of context that went wrong cannot reach them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "runner/sh_syntax.h"

namespace quobex::runner::sh {

// Fails with the reason when the program may not take a parameter.
Result<void> judge(const List& program);

// Fails with the reason when text holds one of eval trap alias shopt enable source function fc
// compgen complete as a piece between blanks or operator characters, or <<, a backquote, $', $",
// [[, (( (other than in $(( ) or one of @( !( +( *( ?( anywhere.
Result<void> guard(std::string_view text);

}  // namespace quobex::runner::sh
