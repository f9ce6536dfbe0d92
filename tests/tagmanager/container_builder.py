# Builds tag-manager container resources with Python's own protobuf runtime (pure-Python
# implementation), from modules protoc generates from the project's schema files. A test script
# appends its own lines to this file's text and prints the resource as hex.
import os
import sys

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
sys.path.insert(0, sys.argv[1])

from TagManager.Schema import TAGPServing_pb2 as sv  # noqa: E402
from TagManager.Schema import TAGPTypeSystem_pb2 as ts  # noqa: E402
from TagManager.Schema import TAGPResourceWithMetadata_pb2 as md  # noqa: E402

V = ts.TAGPValue


class Macro:
    def __init__(self, name, escapings=()):
        self.name = name
        self.escapings = list(escapings)


class Fn:
    def __init__(self, fid):
        self.fid = fid


class Template:
    def __init__(self, *tokens):
        self.tokens = tokens


class Builder:
    def __init__(self, version="1"):
        self.r = sv.TAGPResource()
        self.r.version = version
        self.keys = {}

    def key(self, name):
        if name not in self.keys:
            self.keys[name] = len(self.r.key)
            self.r.key.append(name)
        return self.keys[name]

    def raw(self, type_, **fields):
        """Appends a value by hand; `serving` is a dict of TAGPServingValue fields."""
        serving = fields.pop("serving", None)
        v = self.r.value.add()
        v.type = type_
        for k, x in fields.items():
            if isinstance(x, list):
                getattr(v, k).extend(x)
            else:
                setattr(v, k, x)
        if serving is not None:
            ext = v.Extensions[sv.TAGPServingValue.ext]
            ext.SetInParent()
            for k, x in serving.items():
                if isinstance(x, list):
                    getattr(ext, k).extend(x)
                else:
                    setattr(ext, k, x)
        return len(self.r.value) - 1

    def value(self, x):
        if isinstance(x, bool):
            return self.raw(V.BOOLEAN, boolean=x)
        if isinstance(x, int):
            return self.raw(V.INTEGER, integer=x)
        if isinstance(x, str):
            return self.raw(V.STRING, string=x)
        if isinstance(x, Fn):
            return self.raw(V.FUNCTION_ID, function_id=x.fid)
        if isinstance(x, Macro):
            name = self.value(x.name)
            return self.raw(V.MACRO_REFERENCE, contains_references=True, escaping=x.escapings,
                            serving={"macro_name_reference": name})
        if isinstance(x, Template):
            parts = [self.value(t) for t in x.tokens]
            refs = any(isinstance(t, (Macro, Template, list, dict)) for t in x.tokens)
            return self.raw(V.TEMPLATE_VALUE, contains_references=refs, serving={"template_token": parts})
        if isinstance(x, list):
            parts = [self.value(t) for t in x]
            refs = any(self.r.value[p].contains_references for p in parts)
            return self.raw(V.LIST, contains_references=refs, serving={"list_item": parts})
        if isinstance(x, dict):
            ks = [self.value(k) for k in x.keys()]
            vs = [self.value(v) for v in x.values()]
            refs = any(self.r.value[p].contains_references for p in ks + vs)
            return self.raw(V.MAP, contains_references=refs, serving={"map_key": ks, "map_value": vs})
        raise TypeError(x)

    def property(self, name, value_index):
        p = self.r.property.add()
        p.key = self.key(name)
        p.value = value_index
        return len(self.r.property) - 1

    def call(self, into, fid, instance=None, **props):
        c = into.add()
        c.function = 0
        c.property.append(self.property("function", self.value(Fn(fid))))
        if instance is not None:
            c.property.append(self.property("instance_name", self.value(instance)))
        for k, x in props.items():
            c.property.append(self.property(k, x.i if isinstance(x, Idx) else self.value(x)))
        return len(into) - 1

    def macro(self, fid, instance, **props):
        return self.call(self.r.macro, fid, instance, **props)

    def tag(self, fid, instance=None, **props):
        return self.call(self.r.tag, fid, instance, **props)

    def predicate(self, fid, **props):
        return self.call(self.r.predicate, fid, None, **props)

    def rule(self, pos=(), neg=(), add_tags=(), remove_tags=(), add_macros=(), remove_macros=()):
        rule = self.r.rule.add()
        rule.positive_predicate.extend(pos)
        rule.negative_predicate.extend(neg)
        rule.add_tag.extend(add_tags)
        rule.remove_tag.extend(remove_tags)
        rule.add_macro.extend(add_macros)
        rule.remove_macro.extend(remove_macros)
        return len(self.r.rule) - 1

    def emit(self):
        sys.stdout.write(self.r.SerializeToString().hex())


class Idx:
    """A property value given by its position in the value list."""

    def __init__(self, i):
        self.i = i
