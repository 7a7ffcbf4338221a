// The native function type: the object kind of the launcher's methods. It binds like an
// interpreted function (through PyMethod_New) and offers the usual function attributes.
#pragma once

#include "base/ref.hpp"
#include "base/state.hpp"

namespace netfit {
namespace {

// A method body: runs with `self` once the arguments are unpacked.
using Body = PyObject* (*)(PyObject* self) noexcept;

// What the module knows about one method: its PyMethodDef (whose C function takes the
// positional tuple and the keyword dictionary) and the body that C function runs once it
// has found `self`.
struct FunctionDef {
  PyMethodDef def;
  Body body;
};

struct NativeFunction {
  PyObject_HEAD
  const FunctionDef* fdef;
  PyObject* module;  // __module__; null once deleted (reads None)
  PyObject* dict;    // the attribute dictionary, made on first need
  PyObject* weakrefs;
  PyObject* name;  // made on first read of __name__
  PyObject* qualname;
  PyObject* doc;  // made on first read of __doc__ (if the PyMethodDef has doc text)
  PyObject* globals;
  PyObject* code;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;  // made on first read of __annotations__
};

extern PyTypeObject NativeFunctionType;

inline NativeFunction* as_function(PyObject* op) noexcept {
  return reinterpret_cast<NativeFunction*>(op);
}

// The body of one of the module's native functions, for calling it directly; null for
// any other callable.
Body native_body_of(PyObject* func) noexcept {
  return Py_TYPE(func) == &NativeFunctionType ? as_function(func)->fdef->body : nullptr;
}

// ---------------------------------------------------------------------------------------
// Creation and the garbage collector's trio
// ---------------------------------------------------------------------------------------

Ref new_native_function(const FunctionDef& fdef, PyObject* qualname, PyObject* module,
                        PyObject* globals, PyObject* code) noexcept {
  NativeFunction* f = PyObject_GC_New(NativeFunction, &NativeFunctionType);
  if (!f) return {};
  f->fdef = &fdef;
  f->module = new_ref(module);
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->name = nullptr;
  f->qualname = new_ref(qualname);
  f->doc = nullptr;
  f->globals = new_ref(globals);
  f->code = new_ref(code);
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->annotations = nullptr;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// Every object slot of a native function, for the collector's traversal.
template <class Visit>
int function_visit_slots(NativeFunction* f, Visit&& visit) noexcept {
  PyObject** slots[] = {&f->module,  &f->dict, &f->name,     &f->qualname,   &f->doc,
                        &f->globals, &f->code, &f->defaults, &f->kwdefaults, &f->annotations};
  for (PyObject** slot : slots) {
    if (int r = visit(*slot)) return r;
  }
  return 0;
}

int function_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
  return function_visit_slots(as_function(op),
                              [&](PyObject* held) noexcept { return held ? visit(held, arg) : 0; });
}

// A name slot after a clear: an exact byte string holds no reference and stays; anything
// else (a subclass instance may be part of a cycle) gives way to the empty string.
inline void function_clear_name(PyObject*& slot) noexcept {
  if (slot && !PyString_CheckExact(slot)) store(slot, Ref::borrow(state.empty_bytes));
}

// The collector's clear. Afterwards every slot of the type still answers: the names stay
// valid byte strings (repr and the name getters read them), the code object stays (it
// cannot take part in a cycle), __module__, __globals__ and the two defaults read None,
// and __doc__, __dict__ and __annotations__ read as before their first read (made anew,
// or None for a doc that the PyMethodDef does not have).
int function_clear(PyObject* op) noexcept {
  NativeFunction* f = as_function(op);
  PyObject** released[] = {&f->module,   &f->dict,       &f->doc,        &f->globals,
                           &f->defaults, &f->kwdefaults, &f->annotations};
  for (PyObject** slot : released) store(*slot, Ref());
  function_clear_name(f->name);
  function_clear_name(f->qualname);
  return 0;
}

void function_dealloc(PyObject* op) noexcept {
  PyObject_GC_UnTrack(op);
  if (as_function(op)->weakrefs) PyObject_ClearWeakRefs(op);
  function_visit_slots(as_function(op), [](PyObject*& held) noexcept {
    store(held, Ref());
    return 0;
  });
  PyObject_GC_Del(op);
}

// ---------------------------------------------------------------------------------------
// Call, binding, printable form, reduce
// ---------------------------------------------------------------------------------------

PyObject* function_call(PyObject* op, PyObject* args, PyObject* kw) noexcept {
  const PyMethodDef& def = as_function(op)->fdef->def;
  auto c_function =
      reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def.ml_meth));
  return c_function(op, args, kw);
}

PyObject* function_descr_get(PyObject* op, PyObject* obj, PyObject* type) noexcept {
  if (obj == Py_None) obj = nullptr;
  return PyMethod_New(op, obj, type);
}

PyObject* function_repr(PyObject* op) noexcept {
  return PyString_FromFormat("<netfit_function %s at %p>",
                             PyString_AS_STRING(as_function(op)->qualname), static_cast<void*>(op));
}

PyObject* function_reduce(PyObject* op, PyObject*) noexcept {
  return PyString_FromString(as_function(op)->fdef->def.ml_name);
}

// ---------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------

[[gnu::cold]] [[gnu::noinline]] int function_type_error(const char* message) noexcept {
  PyErr_SetString(PyExc_TypeError, message);
  return -1;
}

PyObject* function_get_doc(PyObject* op, void*) noexcept {
  NativeFunction* f = as_function(op);
  if (!f->doc) {
    const char* doc_chars = f->fdef->def.ml_doc;
    if (!doc_chars) Py_RETURN_NONE;
    Ref doc = Ref::steal(PyString_FromString(doc_chars));
    if (!doc) return nullptr;
    store(f->doc, std::move(doc));
  }
  return new_ref(f->doc);
}

int function_set_doc(PyObject* op, PyObject* value, void*) noexcept {
  store(as_function(op)->doc, Ref::borrow(value ? value : Py_None));
  return 0;
}

PyObject* function_get_name(PyObject* op, void*) noexcept {
  NativeFunction* f = as_function(op);
  if (!f->name) {
    Ref interned = Ref::steal(PyString_InternFromString(f->fdef->def.ml_name));
    if (!interned) return nullptr;
    store(f->name, std::move(interned));
  }
  return new_ref(f->name);
}

int function_set_name(PyObject* op, PyObject* value, void*) noexcept {
  if (!value || !PyString_Check(value))
    return function_type_error("__name__ must be set to a string object");
  store(as_function(op)->name, Ref::borrow(value));
  return 0;
}

PyObject* function_get_qualname(PyObject* op, void*) noexcept {
  return new_ref(as_function(op)->qualname);
}

int function_set_qualname(PyObject* op, PyObject* value, void*) noexcept {
  if (!value || !PyString_Check(value))
    return function_type_error("__qualname__ must be set to a string object");
  store(as_function(op)->qualname, Ref::borrow(value));
  return 0;
}

PyObject* function_get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* function_get_dict(PyObject* op, void*) noexcept {
  NativeFunction* f = as_function(op);
  if (!f->dict) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    store(f->dict, std::move(dict));
  }
  return new_ref(f->dict);
}

int function_set_dict(PyObject* op, PyObject* value, void*) noexcept {
  if (!value) return function_type_error("function's dictionary may not be deleted");
  if (!PyDict_Check(value))
    return function_type_error("setting function's dictionary to a non-dict");
  store(as_function(op)->dict, Ref::borrow(value));
  return 0;
}

// None once the collector has cleared the function.
PyObject* function_get_globals(PyObject* op, void*) noexcept {
  PyObject* globals = as_function(op)->globals;
  return new_ref(globals ? globals : Py_None);
}

PyObject* function_get_code(PyObject* op, void*) noexcept {
  PyObject* code = as_function(op)->code;
  return new_ref(code ? code : Py_None);
}

// A slot read as None while empty (defaults and keyword defaults).
template <PyObject* NativeFunction::*Slot>
PyObject* function_get_or_none(PyObject* op, void*) noexcept {
  PyObject* value = as_function(op)->*Slot;
  return new_ref(value ? value : Py_None);
}

// A slot that takes None (emptying it), an object passing `accepts`, or a delete
// (emptying it); anything else is refused with `error`.
template <PyObject* NativeFunction::*Slot, int (*Accepts)(PyObject*), const char* Error>
int function_set_or_empty(PyObject* op, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value && !Accepts(value)) return function_type_error(Error);
  store(as_function(op)->*Slot, Ref::borrow(value));
  return 0;
}

int function_accepts_tuple(PyObject* v) noexcept { return PyTuple_Check(v); }
int function_accepts_dict(PyObject* v) noexcept { return PyDict_Check(v); }

constexpr char kDefaultsError[] = "__defaults__ must be set to a tuple object";
constexpr char kKwdefaultsError[] = "__kwdefaults__ must be set to a dict object";
constexpr char kAnnotationsError[] = "__annotations__ must be set to a dict object";

PyObject* function_get_annotations(PyObject* op, void*) noexcept {
  NativeFunction* f = as_function(op);
  if (!f->annotations) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    store(f->annotations, std::move(dict));
  }
  return new_ref(f->annotations);
}

// PyGetSetDef and PyMemberDef take their names as `char*` in Python 2.7.
constexpr char* member_name(const char* s) noexcept { return const_cast<char*>(s); }

#define NETFIT_DEFAULTS_SETTER \
  function_set_or_empty<&NativeFunction::defaults, function_accepts_tuple, kDefaultsError>
#define NETFIT_KWDEFAULTS_SETTER \
  function_set_or_empty<&NativeFunction::kwdefaults, function_accepts_dict, kKwdefaultsError>
#define NETFIT_ANNOTATIONS_SETTER \
  function_set_or_empty<&NativeFunction::annotations, function_accepts_dict, kAnnotationsError>

PyGetSetDef function_getset[] = {
    {member_name("func_doc"), function_get_doc, function_set_doc, nullptr, nullptr},
    {member_name("__doc__"), function_get_doc, function_set_doc, nullptr, nullptr},
    {member_name("func_name"), function_get_name, function_set_name, nullptr, nullptr},
    {member_name("__name__"), function_get_name, function_set_name, nullptr, nullptr},
    {member_name("__qualname__"), function_get_qualname, function_set_qualname, nullptr, nullptr},
    {member_name("__self__"), function_get_none, nullptr, nullptr, nullptr},
    {member_name("func_dict"), function_get_dict, function_set_dict, nullptr, nullptr},
    {member_name("__dict__"), function_get_dict, function_set_dict, nullptr, nullptr},
    {member_name("func_globals"), function_get_globals, nullptr, nullptr, nullptr},
    {member_name("__globals__"), function_get_globals, nullptr, nullptr, nullptr},
    {member_name("func_closure"), function_get_none, nullptr, nullptr, nullptr},
    {member_name("__closure__"), function_get_none, nullptr, nullptr, nullptr},
    {member_name("func_code"), function_get_code, nullptr, nullptr, nullptr},
    {member_name("__code__"), function_get_code, nullptr, nullptr, nullptr},
    {member_name("func_defaults"), function_get_or_none<&NativeFunction::defaults>,
     NETFIT_DEFAULTS_SETTER, nullptr, nullptr},
    {member_name("__defaults__"), function_get_or_none<&NativeFunction::defaults>,
     NETFIT_DEFAULTS_SETTER, nullptr, nullptr},
    {member_name("__kwdefaults__"), function_get_or_none<&NativeFunction::kwdefaults>,
     NETFIT_KWDEFAULTS_SETTER, nullptr, nullptr},
    {member_name("__annotations__"), function_get_annotations, NETFIT_ANNOTATIONS_SETTER, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef NETFIT_DEFAULTS_SETTER
#undef NETFIT_KWDEFAULTS_SETTER
#undef NETFIT_ANNOTATIONS_SETTER

PyMemberDef function_members[] = {
    {member_name("__module__"), T_OBJECT, offsetof(NativeFunction, module), PY_WRITE_RESTRICTED,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type's slots, in the order of PyTypeObject; a slot not named stays empty: tp_hash
// and tp_richcompare compare by identity, tp_str gives the printable form, and without
// tp_new the type cannot be instantiated (nor, without Py_TPFLAGS_BASETYPE, subclassed).
// The first three are PyVarObject_HEAD_INIT(nullptr, 0): a reference count of 1, the
// type's type filled in by PyType_Ready. GCC's warning about members left out of an
// initialiser counts designated ones too: here leaving them out is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject NativeFunctionType = {
    .ob_refcnt = 1,
    .ob_type = nullptr,
    .ob_size = 0,
    .tp_name = "netfit_function",
    .tp_basicsize = sizeof(NativeFunction),
    .tp_dealloc = function_dealloc,
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(NativeFunction, weakrefs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(NativeFunction, dict),
};
#pragma GCC diagnostic pop

}  // namespace
}  // namespace netfit
