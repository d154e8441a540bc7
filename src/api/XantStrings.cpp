// The texts of status codes and permission values.
#include "XantNLM.h"

extern "C" const char* errStr(XantStatus status) noexcept {
  switch (status) {
    case XantNoErr: return "XantNoErr";
    case XantDBOpenErr: return "XantDBOpenErr";
    case XantDBInvalidErr: return "XantDBInvalidErr";
    case XantDBStaleErr: return "XantDBStaleErr";
    case XantDBFullErr: return "XantDBFullErr";
    case XantDBBoundsError: return "XantDBBoundsError";
    case XantDBInvalidRefErr: return "XantDBInvalidRefErr";
    case XantFileRecNotFound: return "XantFileRecNotFound";
    case XantProcRecNotFound: return "XantProcRecNotFound";
    case XantBRLRecNotFound: return "XantBRLRecNotFound";
    case XantFileRecAlreadyExists: return "XantFileRecAlreadyExists";
    case XantOpenDenied: return "XantOpenDenied";
    case XantLockConflict: return "XantLockConflict";
    case XantParamErr: return "XantParamErr";
    case XantMemErr: return "XantMemErr";
    case XantSysErr: return "XantSysErr";
    case XantMiscErr: return "XantMiscErr";
    // XantNotInitializedErr and XantDBHashIndexErr have no text of their own.
    default: return "bogus err";
  }
}

extern "C" const char* permStr(long permissions) noexcept {
  switch (static_cast<uint32_t>(permissions)) {
    case 0x01: return "Read";
    case 0x02: return "Write";
    case 0x03: return "Read|Write";
    case 0x11: return "Read|DenyRead ";
    case 0x12: return "Write|DenyRead ";
    case 0x13: return "Read|Write|DenyRead ";
    case 0x21: return "Read|DenyWrite";
    case 0x22: return "Write|DenyWrite";
    case 0x23: return "Read|Write|DenyWrite";
    case 0x31: return "Read|DenyRead|DenyWrite ";
    case 0x32: return "Write|DenyRead|DenyWrite ";
    case 0x33: return "Read|Write|DenyRead|DenyWrite ";
    default: return "bogus permissions";
  }
}
