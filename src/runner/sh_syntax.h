// The second stage: what the shells build from the tokens. Lists, and-or lists, pipelines, simple
// commands with their prefix assignments, redirections and words, and the compound commands
// if, for, while, until, case, ( ) and { }. A reserved word is one only where the shell grammar
// makes it one: an unquoted word in the place of a command's first word (never after an
// assignment word or a redirection, never as an argument), in, do and esac where the compound
// command they belong to expects them, and } only where it can close its group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/sh_tokens.h"

namespace quobex::runner::sh {

struct List;

struct Redirect {
  std::string op;
  Word target;
};

struct Command {
  enum class Kind { Simple, Subshell, Group, If, For, While, Until, Case };
  Kind kind = Kind::Simple;
  // Simple: the assignments before its name, then its name and arguments.
  std::vector<Word> assignments;
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  // Compound: the lists inside, in the order written (if: condition, then-part, each elif's
  // condition and part, else-part; while/until: condition, body; case: each item's body).
  std::vector<List> bodies;
  // For: the variable's name and the words after "in". Case: the subject, then every pattern.
  Word subject;
  std::vector<Word> items;
  // The $( ) in any of its words, in the order written, each read as a program of its own.
  std::vector<List> substitutions;
};

struct Pipeline {
  bool negated = false;
  bool timed = false;
  std::vector<Command> commands;
};

struct AndOr {
  std::vector<Pipeline> pipelines;
  std::vector<std::string> ops;  // && or || between them
};

struct List {
  std::vector<AndOr> items;  // separated by ; & or line ends
};

// The program the tokens make, or the reason it cannot take a parameter (a syntax error, a text
// that ends inside a compound command, a function definition, a form the shells read apart).
Result<List> parse(const TokenList& tokens);

// A one-line picture of what was built, for tests: simple commands as [a=1 name arg <redir],
// compounds by their keyword.
std::string describe(const List& list);

}  // namespace quobex::runner::sh
