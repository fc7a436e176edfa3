// Anchors the platform library; the OS layers live in their own files beside this one.
namespace velmora::platform {}
