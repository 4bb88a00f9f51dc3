// Messages of the front end: named by catalogue identifier (print_msg_err and the other
// printers) and error reports by code (report_error).
#pragma once

#include "env/error_report.h"
#include "env/output.h"
