#include "pack/resources/resource_manifest.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pack/pack_error.h"

namespace pack::res {
namespace {

constexpr char assembly_namespace[] = "urn:schemas-microsoft-com:asm.v1";

// The parser's text for the last error, on one line.
std::string parser_message() {
  const xmlError* error = xmlGetLastError();
  if (error == nullptr || error->message == nullptr) return "it does not parse";
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return "line " + std::to_string(error->line) + ": " + text;
}

}  // namespace

bool is_execution_level(const std::string& level) {
  return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

std::vector<uint8_t> with_execution_level(const std::vector<uint8_t>& manifest,
                                          const std::string& level, const std::string& name) {
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  const size_t element = text.find("<requestedExecutionLevel");
  const size_t element_end = element == text.npos ? text.npos : text.find('>', element);
  size_t attribute = element_end == text.npos ? text.npos : text.find(" level=", element);
  if (attribute == text.npos || attribute > element_end)
    throw file_error(name, "its manifest has no requestedExecutionLevel level to change");
  const size_t quote = attribute + std::strlen(" level=");
  const size_t close = text.find(text[quote], quote + 1);
  if ((text[quote] != '"' && text[quote] != '\'') || close == text.npos || close > element_end)
    throw file_error(name, "its manifest has no requestedExecutionLevel level to change");
  std::vector<uint8_t> out(manifest.begin(), manifest.begin() + long(quote + 1));
  out.insert(out.end(), level.begin(), level.end());
  out.insert(out.end(), manifest.begin() + long(close), manifest.end());
  return out;
}

void check_manifest(const std::vector<uint8_t>& manifest, const std::string& name) {
  // No network, no external DTD, entities left unexpanded, and no messages of the parser's
  // own on stderr: the one line comes from here.
  xmlResetLastError();
  xmlDocPtr document =
      xmlReadMemory(reinterpret_cast<const char*>(manifest.data()),
                    int(std::min<size_t>(manifest.size(), 1 << 30)), "manifest", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr)
    throw file_error(name, "not a well-formed XML manifest (" + parser_message() + ")");
  const xmlNode* root = xmlDocGetRootElement(document);
  const bool is_assembly =
      root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "assembly") == 0;
  const bool in_namespace =
      is_assembly && root->ns != nullptr && root->ns->href != nullptr &&
      std::strcmp(reinterpret_cast<const char*>(root->ns->href), assembly_namespace) == 0;
  const std::string root_name =
      root != nullptr ? reinterpret_cast<const char*>(root->name) : std::string();
  xmlFreeDoc(document);
  if (!is_assembly)
    throw file_error(name, "not an application manifest (its root element is <" +
                               printable_name(root_name) + ">, not <assembly>)");
  if (!in_namespace)
    throw file_error(name, std::string("not an application manifest (<assembly> is not in the "
                                       "namespace ") +
                               assembly_namespace + ")");
}

}  // namespace pack::res
