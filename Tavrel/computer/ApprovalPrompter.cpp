/*
 * Keeps one process-wide pointer to the prompter, which must stay alive while installed.
 */
#include "Tavrel/computer/ApprovalPrompter.h"

namespace {

ApprovalPrompter *installedPrompter = nullptr;

} // namespace

ApprovalPrompter *ApprovalPrompter::current()
{
    return installedPrompter;
}

void ApprovalPrompter::install(ApprovalPrompter *prompter)
{
    installedPrompter = prompter;
}
