// mirelot_mcp: started by an AI client once per AI session.

#include <cstdlib>

#include "mcp/program.h"

int main(int argc, char** argv) {
  // Ends at once: the thread reading standard input (the MCP server's, or
  // the relay's, which no longer touches the socket) may still wait for
  // input, and every output was written and flushed when it was made.
  std::_Exit(mcp::main(argc, argv));
}
