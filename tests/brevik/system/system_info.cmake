# A listing of the machine's processes reads every process's modules, once
# per module through PSAPI: the process readers' child with hundreds of
# modules makes a listing that meets it take seconds, so these take turns.
set(brevik_system_info_RESOURCE_LOCK brevik_process_listing)
set(brevik_peb_reader_RESOURCE_LOCK brevik_process_listing)
