#pragma once
// The origins of the maker's services this executable was built for. They sit in a file of their
// own so that the copy of the program for the stand-in service on this machine is the same
// program with only this file built again.
namespace vexo {

const char* built_api_origin();
const char* built_site_origin();

}  // namespace vexo
