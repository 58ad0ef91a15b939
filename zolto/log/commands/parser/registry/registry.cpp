#include "zolto/log/commands/parser/registry/registry.hpp"

namespace zolto::log::commands::parser {

ParserRegistry FILE2PARSER = {};

}  // namespace zolto::log::commands::parser
