#include "service/between.h"

namespace host {

void handle_between_brokers(const Person&, const std::string&, const std::string&, bool) {}

void sync_remote_approvals(const Person&) {}

void withdraw_questions(const Person&, const std::string&) {}

}  // namespace host
