/*
 * Names these types without defining them, so a header can use pointers or references to them
 * without including their definitions.
 */
#pragma once

namespace cd {

class AttributeDescription;
class RelationshipDescription;
class EntityDescription;
class Model;
class ObjectID;
class ManagedObject;
class Predicate;
struct SortDescriptor;
struct FetchRequest;
class Coordinator;
class SQLiteStore;
class UbiquitousContent;
class Context;
class FetchedResultsController;

} // namespace cd
