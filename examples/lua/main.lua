-- Word statistics over a text that travels inside the executable, with the interpreter,
-- this script and its modules.
--
-- Usage: lua-demo [words...] [--exit N] [--error]
--   words     wrapped into short lines and printed
--   --exit N  end with exit code N (through os.exit)
--   --error   raise an error: the traceback goes to stderr and the exit code is 1
local text = require("text") -- lib/text/init.lua, which loads lib/text/wrap.lua
local stats = require("stats") -- lib/stats.lua

local app_dir = arg[0]:match("^(.*)[\\/]") or "."

local function parse_options(args)
  local options = { words = {} }
  local i = 1
  while i <= #args do
    local a = args[i]
    if a == "--exit" then
      options.exit = math.tointeger(tonumber(args[i + 1]))
      if options.exit == nil then
        error("--exit needs a whole number, got " .. tostring(args[i + 1]), 0)
      end
      i = i + 1
    elseif a == "--error" then
      options.error = true
    else
      options.words[#options.words + 1] = a
    end
    i = i + 1
  end
  return options
end

local function read_file(path)
  local file = assert(io.open(path, "rb"))
  local content = file:read("a")
  file:close()
  return content
end

local function print_text_statistics(path)
  local content = read_file(path)
  local words = text.words(content)
  local lengths = {}
  for i, word in ipairs(words) do
    lengths[i] = #word
  end
  local ranked = stats.frequencies(words)
  local _, lines = content:gsub("\n", "")
  print(("data/poem.txt: %d lines, %d words, %d different; word length: mean %.1f, median %g")
    :format(lines, #words, #ranked, stats.mean(lengths), stats.median(lengths)))
  print("most frequent words:")
  for i = 1, math.min(5, #ranked) do
    print(("  %-6s %2d %s"):format(ranked[i].value, ranked[i].count, ("#"):rep(ranked[i].count)))
  end
end

local options = parse_options(arg)

print(("Hello from %s, packed into one executable."):format(_VERSION))
print(("arguments: %d"):format(#arg))
for i, a in ipairs(arg) do
  print(("  [%d] %s"):format(i, a))
end
print("unpack directory:   " .. app_dir)
print("launcher directory: " .. (os.getenv("VORLEX_ONEFILE_DIRECTORY") or "(not set)"))
print_text_statistics(app_dir .. "\\data\\poem.txt")

if #options.words > 0 then
  print("your words, wrapped at 20 columns:")
  for _, line in ipairs(text.wrap(table.concat(options.words, " "), 20)) do
    print("  | " .. line)
  end
end

if options.error then
  error("asked to fail with --error")
end
if options.exit then
  print(("exit code %d, through os.exit"):format(options.exit))
  os.exit(options.exit)
end
