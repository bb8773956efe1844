// The scans of one data file and the handler through which they report.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/index.h"
#include "records/records.h"

namespace kv {

enum CheckEvent : uint32_t {
  EV_PAGE_SCAN_START = 0x1301,
  EV_PAGE_READ = 0x1302,
  EV_PAGE_FAULT = 0x1303,
  EV_PAGE_SCAN_END = 0x1304,
  EV_INDEX_SCAN_START = 0x1306,
  EV_INDEX_FAULTY = 0x1307,
  EV_INDEX_SCAN_END = 0x1308,
  EV_RECORD_SCAN_START = 0x1309,
  EV_RECORD_READ = 0x130A,
  EV_RECORD_SCAN_END = 0x130C,
  EV_DATA_SCAN_START = 0x130D,
  EV_DATA_READ = 0x130E,
  EV_DATA_SCAN_END = 0x1310,
  EV_CROSS_CHECK_START = 0x1312,
  EV_CROSS_NO_RECORD = 0x1313,
  EV_CROSS_NO_ARCHIVE = 0x1314,
  EV_CROSS_CHECK_END = 0x1315,
};

struct PageScanRecord {
  uint32_t page_number = 0, page_count = 0, page_size = 0;
};
struct IndexScanRecord {
  uint32_t index_number = 0, value = 1;
};
struct DataScanRecord {
  int32_t status = 0;
  uint32_t record_id = 0;
  uint32_t record_type = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  // Employee and archive records: how the record differs from a base record
  // (null: not known), and where to put the steps of the employee check
  // known to pass on it (null: nowhere).
  const EmployeeChanges* changes = nullptr;
  uint64_t* passes = nullptr;
};
struct CrossCheckRecord {
  uint32_t index_number = 0;
  uint32_t record_id = 0;
  std::string key_text;
};

// Event record is one of the records above (or null); context is the index
// name for index scans and cross checks.
using CheckEventHandlerFn = int (*)(uint32_t event, const void* record, const char* context);
int CheckEventHandler(uint32_t event, const void* record, const char* context);

// The signature scan of a file's raw bytes. 0 or STOP_CODE.
int signatureScan(const char* path);
// Opens the file through the engine and runs the page, record and data scans.
int runEngineScans(const char* path, CheckEventHandlerFn handler, const char* context);
int pageScan(DataFile& file, CheckEventHandlerFn handler, const char* context);
int indexScan(DataFile& file, uint32_t index_number, const IndexDescriptor& descriptor,
              CheckEventHandlerFn handler, const char* name);
int recordScan(DataFile& file, CheckEventHandlerFn handler, const char* context);
int dataScan(DataFile& file, CheckEventHandlerFn handler, const char* context);
int crossCheckEmployeeCode(DataFile& file, CheckEventHandlerFn handler, const char* name);
int crossCheckEmployeeId(DataFile& file, CheckEventHandlerFn handler, const char* name);
// Payroll year files: 0, STOP_CODE, or -1 when it could not start.
int checkPayrollYearFile(uint32_t company, uint32_t tax_year, const std::string& directory);
int payrollDataScan(DataFile& file, CheckEventHandlerFn handler, const char* context);

}  // namespace kv
