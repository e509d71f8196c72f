-- Groups the objects of a Hive-style table by partition: directories named column=value, one
-- level per partition column, in the order of the columns.
local pathlib = require("path")
local strings = require("strings")
local utils = require("vexmor/catalogexport/internal")

local DEFAULT_PAGE_SIZE = 30

-- The prefix of path up to and including the "/" that ends the last partition column's value;
-- "" without partition columns; nil when the path is in no partition. Column names are matched
-- as plain text: a "-" or "." in a name is no pattern.
local function extract_partitions_path(partitions, path)
    if partitions == nil or #partitions == 0 then
        return ""
    end
    local start_with_first = strings.has_prefix(path, partitions[1])
    local start_index = 1
    for i, partition in ipairs(partitions) do
        local col_substr = "/" .. partition .. "="
        if i == 1 and start_with_first then
            col_substr = partition .. "="
        end
        local j = string.find(path, col_substr, start_index, true)
        if j == nil then
            return nil
        end
        local value_start = j + #col_substr
        local separator_index = string.find(path, "/", value_start, true)
        if separator_index == nil or separator_index == value_start then
            return nil
        end
        start_index = separator_index
    end
    return string.sub(path, 1, start_index)
end

-- An iterator over the partitions of the table under base_path at commit_id: each call returns a
-- partition key and the entries of that partition, nil after the last. The listing is in path
-- order, so a partition's objects are contiguous, also across pages. Hidden objects (a level that
-- begins with "_") and objects outside every partition are skipped. Only the table's own
-- directory is listed: a sibling whose name begins with the table's name is another table.
local function extract_partition_pager(client, repo_id, commit_id, base_path, partition_cols, page_size)
    local prefix = base_path
    if type(prefix) == "string" and prefix ~= "" and not strings.has_suffix(prefix, "/") then
        prefix = prefix .. "/"
    end
    local target_partition = ""
    local pager = utils.vexmor_object_pager(client, repo_id, commit_id, "", prefix, "", page_size or DEFAULT_PAGE_SIZE)
    local page = pager()
    local next_entry = 1
    return function()
        if page == nil then
            return nil
        end
        local partition_entries = {}
        while true do
            if next_entry > #page then
                page = pager()
                next_entry = 1
                if page == nil then
                    return target_partition, partition_entries
                end
            else
                local entry = page[next_entry]
                if not pathlib.is_hidden(entry.path, "/", "_") then
                    local partition_key = extract_partitions_path(partition_cols, entry.path)
                    if partition_key ~= nil then
                        if target_partition == "" then
                            target_partition = partition_key
                        elseif target_partition ~= partition_key then
                            -- The entry starts the next partition: the next call begins with it.
                            local done = target_partition
                            target_partition = partition_key
                            return done, partition_entries
                        end
                        local is_dir_marker = entry.path == partition_key and entry.size_bytes == 0
                        if not is_dir_marker then
                            partition_entries[#partition_entries + 1] = {
                                physical_address = entry.physical_address,
                                path = entry.path,
                                size = entry.size_bytes,
                                checksum = entry.checksum,
                            }
                        end
                    end
                end
                next_entry = next_entry + 1
            end
        end
    end
end

return {
    DEFAULT_PAGE_SIZE = DEFAULT_PAGE_SIZE,
    extract_partition_pager = extract_partition_pager,
    extract_partitions_path = extract_partitions_path,
}
