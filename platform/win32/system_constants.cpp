// Every constant of platform/system.h beside its <windows.h> namesake. The seam's copies are
// written out so that the portable code and the fake never see <windows.h>; a wrong copy
// would pass tests written from the same numbers, so the Win32 build compares each one.
// This file holds no code.
#include "platform/system.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstddef>
#include <type_traits>

#include "format/locator.h"
#include "format/spec_slot.h"

namespace {

// Equal in both directions, so that neither type cuts the other's value.
template <typename Ours, typename Theirs>
constexpr bool same_value(Ours ours, Theirs theirs) {
  return static_cast<Ours>(theirs) == ours && static_cast<Theirs>(ours) == theirs;
}

#define SAME_AS_WINDOWS(ours, theirs) \
  static_assert(same_value(sys::ours, theirs), #ours " differs from " #theirs)

SAME_AS_WINDOWS(error_file_not_found, ERROR_FILE_NOT_FOUND);
SAME_AS_WINDOWS(error_path_not_found, ERROR_PATH_NOT_FOUND);
SAME_AS_WINDOWS(error_access_denied, ERROR_ACCESS_DENIED);
SAME_AS_WINDOWS(error_invalid_handle, ERROR_INVALID_HANDLE);
SAME_AS_WINDOWS(synchronize, SYNCHRONIZE);
SAME_AS_WINDOWS(create_suspended, CREATE_SUSPENDED);
SAME_AS_WINDOWS(job_object_limit_silent_breakaway_ok, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
SAME_AS_WINDOWS(job_object_limit_kill_on_job_close, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
SAME_AS_WINDOWS(error_sharing_violation, ERROR_SHARING_VIOLATION);
SAME_AS_WINDOWS(error_file_exists, ERROR_FILE_EXISTS);
SAME_AS_WINDOWS(error_disk_full, ERROR_DISK_FULL);
SAME_AS_WINDOWS(error_dir_not_empty, ERROR_DIR_NOT_EMPTY);
SAME_AS_WINDOWS(error_already_exists, ERROR_ALREADY_EXISTS);
SAME_AS_WINDOWS(error_mod_not_found, ERROR_MOD_NOT_FOUND);
SAME_AS_WINDOWS(error_bad_exe_format, ERROR_BAD_EXE_FORMAT);

SAME_AS_WINDOWS(generic_read, GENERIC_READ);
SAME_AS_WINDOWS(generic_write, GENERIC_WRITE);
SAME_AS_WINDOWS(file_read_data, FILE_READ_DATA);
SAME_AS_WINDOWS(file_list_directory, FILE_LIST_DIRECTORY);
SAME_AS_WINDOWS(file_execute, FILE_EXECUTE);
SAME_AS_WINDOWS(file_share_read, FILE_SHARE_READ);
SAME_AS_WINDOWS(file_share_write, FILE_SHARE_WRITE);
SAME_AS_WINDOWS(file_share_delete, FILE_SHARE_DELETE);
SAME_AS_WINDOWS(delete_access, DELETE);
SAME_AS_WINDOWS(read_control, READ_CONTROL);
SAME_AS_WINDOWS(file_read_attributes, FILE_READ_ATTRIBUTES);
SAME_AS_WINDOWS(file_write_attributes, FILE_WRITE_ATTRIBUTES);
SAME_AS_WINDOWS(create_new, CREATE_NEW);
SAME_AS_WINDOWS(create_always, CREATE_ALWAYS);
SAME_AS_WINDOWS(open_existing, OPEN_EXISTING);
SAME_AS_WINDOWS(file_attribute_normal, FILE_ATTRIBUTE_NORMAL);
SAME_AS_WINDOWS(file_attribute_hidden, FILE_ATTRIBUTE_HIDDEN);
SAME_AS_WINDOWS(file_flag_backup_semantics, FILE_FLAG_BACKUP_SEMANTICS);
SAME_AS_WINDOWS(file_flag_open_reparse_point, FILE_FLAG_OPEN_REPARSE_POINT);

SAME_AS_WINDOWS(file_attribute_readonly, FILE_ATTRIBUTE_READONLY);
SAME_AS_WINDOWS(file_attribute_directory, FILE_ATTRIBUTE_DIRECTORY);
SAME_AS_WINDOWS(file_attribute_reparse_point, FILE_ATTRIBUTE_REPARSE_POINT);
SAME_AS_WINDOWS(invalid_file_attributes, INVALID_FILE_ATTRIBUTES);

SAME_AS_WINDOWS(process_query_information, PROCESS_QUERY_INFORMATION);
SAME_AS_WINDOWS(process_vm_read, PROCESS_VM_READ);

SAME_AS_WINDOWS(load_library_search_dll_load_dir, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
SAME_AS_WINDOWS(load_library_search_user_dirs, LOAD_LIBRARY_SEARCH_USER_DIRS);
SAME_AS_WINDOWS(load_library_search_system32, LOAD_LIBRARY_SEARCH_SYSTEM32);

SAME_AS_WINDOWS(std_input_handle, STD_INPUT_HANDLE);
SAME_AS_WINDOWS(std_output_handle, STD_OUTPUT_HANDLE);
SAME_AS_WINDOWS(std_error_handle, STD_ERROR_HANDLE);

SAME_AS_WINDOWS(startf_usestdhandles, STARTF_USESTDHANDLES);
SAME_AS_WINDOWS(normal_priority_class, NORMAL_PRIORITY_CLASS);
SAME_AS_WINDOWS(infinite, INFINITE);
SAME_AS_WINDOWS(wait_object_0, WAIT_OBJECT_0);
SAME_AS_WINDOWS(wait_timeout, WAIT_TIMEOUT);
SAME_AS_WINDOWS(wait_abandoned, WAIT_ABANDONED);

SAME_AS_WINDOWS(ctrl_c_event, CTRL_C_EVENT);
SAME_AS_WINDOWS(ctrl_break_event, CTRL_BREAK_EVENT);
SAME_AS_WINDOWS(ctrl_close_event, CTRL_CLOSE_EVENT);
SAME_AS_WINDOWS(ctrl_logoff_event, CTRL_LOGOFF_EVENT);
SAME_AS_WINDOWS(ctrl_shutdown_event, CTRL_SHUTDOWN_EVENT);

SAME_AS_WINDOWS(status_control_c_exit, STATUS_CONTROL_C_EXIT);

SAME_AS_WINDOWS(se_dacl_present, SE_DACL_PRESENT);
SAME_AS_WINDOWS(se_dacl_protected, SE_DACL_PROTECTED);
SAME_AS_WINDOWS(se_self_relative, SE_SELF_RELATIVE);
SAME_AS_WINDOWS(acl_revision, ACL_REVISION);
SAME_AS_WINDOWS(access_allowed_ace_type, ACCESS_ALLOWED_ACE_TYPE);
SAME_AS_WINDOWS(access_denied_ace_type, ACCESS_DENIED_ACE_TYPE);
SAME_AS_WINDOWS(object_inherit_ace, OBJECT_INHERIT_ACE);
SAME_AS_WINDOWS(container_inherit_ace, CONTAINER_INHERIT_ACE);
SAME_AS_WINDOWS(file_all_access, FILE_ALL_ACCESS);
SAME_AS_WINDOWS(file_write_data, FILE_WRITE_DATA);
SAME_AS_WINDOWS(file_append_data, FILE_APPEND_DATA);
SAME_AS_WINDOWS(file_write_ea, FILE_WRITE_EA);
SAME_AS_WINDOWS(file_delete_child, FILE_DELETE_CHILD);
SAME_AS_WINDOWS(write_dac, WRITE_DAC);
SAME_AS_WINDOWS(write_owner, WRITE_OWNER);
SAME_AS_WINDOWS(maximum_allowed, MAXIMUM_ALLOWED);
SAME_AS_WINDOWS(generic_all, GENERIC_ALL);
SAME_AS_WINDOWS(security_local_system_rid, SECURITY_LOCAL_SYSTEM_RID);
static_assert(SID_REVISION == 1);
constexpr SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
static_assert(nt_authority.Value[0] == 0 && nt_authority.Value[4] == 0 &&
              nt_authority.Value[5] == sys::security_nt_authority);

SAME_AS_WINDOWS(csidl_local_appdata, CSIDL_LOCAL_APPDATA);
SAME_AS_WINDOWS(csidl_profile, CSIDL_PROFILE);
SAME_AS_WINDOWS(shgfp_type_current, SHGFP_TYPE_CURRENT);
SAME_AS_WINDOWS(s_ok, S_OK);
SAME_AS_WINDOWS(max_path, MAX_PATH);

SAME_AS_WINDOWS(format_message_allocate_buffer, FORMAT_MESSAGE_ALLOCATE_BUFFER);
SAME_AS_WINDOWS(format_message_ignore_inserts, FORMAT_MESSAGE_IGNORE_INSERTS);
SAME_AS_WINDOWS(format_message_from_system, FORMAT_MESSAGE_FROM_SYSTEM);
SAME_AS_WINDOWS(lang_en_us, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));

#undef SAME_AS_WINDOWS

// The seam's handle and module types are the system's own, passed through unconverted.
static_assert(std::is_same_v<sys::Handle, HANDLE>);
static_assert(sizeof(sys::Module) == sizeof(HMODULE));
// The same source builds the 32-bit and the 64-bit stub: what is pointer-sized in Win32 must
// be pointer-sized in the seam (handles in StartupInfo, the payload's length), and what is a
// DWORD must stay 32 bits on both (LLP64: long is 32 bits on 64-bit Windows too).
static_assert(sizeof(sys::Blob::length) == sizeof(SIZE_T));
static_assert(sizeof(uintptr_t) == sizeof(ULONG_PTR));
static_assert(sizeof(uint32_t) == sizeof(DWORD) && sizeof(int32_t) == sizeof(LONG));
static_assert(sizeof(sys::StartupInfo::std_input) == sizeof(STARTUPINFOW::hStdInput));
static_assert(sizeof(sys::ProcessInformation) == 2 * sizeof(HANDLE));
static_assert(sizeof(sys::ProcessInformation::process) == sizeof(PROCESS_INFORMATION::hProcess));
// The packer patches the locator and the spec slot by offset, for either stub.
static_assert(offsetof(payload::Locator, blob_rva) == 16 &&
              offsetof(payload::Locator, blob_length) == 20);
static_assert(offsetof(payload::SpecSlot, spec) == 16);
// FindData holds what WIN32_FIND_DATAW names an entry with, unit for unit.
static_assert(sizeof(sys::FindData::name) == sizeof(WIN32_FIND_DATAW::cFileName));

}  // namespace
